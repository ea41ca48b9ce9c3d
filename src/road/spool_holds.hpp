// The holds a hand-out puts on the spool's rows (the spool's `holds` table):
// what a reader marks, the proof that settles a hold that runs out, and the
// settles themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "road/spool_parts.hpp"

namespace vesk::spool_holds {

namespace fs = std::filesystem;

// A hand-out whose reader has yet to show that it got it (a session hook's:
// the host may throw it away) holds its rows: no read of the spool, a poll's
// included, takes a held row, until the hold ends. The holder ends it at its
// settle, marking the rows delivered or letting them go out again; a hold the
// holder never settles runs out this long after it began, so that no row is
// kept from every reader for ever, and is then settled by its proof (see
// Proof) at the next spool_take::peek_batch.
inline constexpr int64_t HOLD_SECS = 30 * 60;

// How a holder's reader may yet show that it got what a hand-out held (a
// session hook's: the hand-out's tag in a row of the session's transcript
// written after `offset`, see road/transcript_seen). A hold that runs out is
// settled by it: shown kept, the `kept` rows are marked delivered and every
// hold of the hand-out ends; not shown, the holds end and the rows go out.
struct Proof {
  std::string tag;
  std::string transcript;
  uint64_t offset = 0;
  std::vector<int64_t> kept;
  bool operator==(const Proof&) const = default;
};

// What a reader does with rows: `delivered` are marked delivered for good,
// `held` are held (see HOLD_SECS) until it settles them, with the `proof`
// that settles them should their hold run out first. `parts`: where a split
// message stands in the reader's conversation once these marks hold: at a
// settle, what it kept; with a hand-out held by a proof, what it will have
// once the proof shows the hand-out kept (see spool_parts).
struct Marks {
  std::vector<int64_t> delivered;
  std::vector<int64_t> held;
  std::optional<Proof> proof = std::nullopt;
  std::optional<spool_parts::Parts> parts = std::nullopt;
  bool operator==(const Marks&) const = default;
};

// The settle alone, with no read: for a holder that hands nothing out now.
Status settle(std::string_view id, const fs::path& base, const Marks& settled);

// The steps of a spool read that hands rows out, each on a connection of
// spool::open inside the read's write transaction.

// The first step of a holder's read: what it now knows of its earlier
// hand-out. Its delivered rows are marked, its held rows keep their holds,
// and every other hold of the spool ends (with any that cannot be read).
// True when a hold ended.
Result<bool> apply_settled(sqlite::Connection& conn, const Marks& settled);
// Marks what a reader handed out: its held rows are held from now on.
Status apply_handed(sqlite::Connection& conn, const Marks& handed);
// Commits, then tells the perch's polls when a hold ended (`released`): its
// rows are theirs to read again.
Status commit_and_tell(sqlite::Transaction& tx, std::string_view id, const fs::path& base, bool released);
// Settles the holds that ran out by their proofs, in a write transaction of
// its own (the transcripts are read before it begins), and ends the holds
// that cannot be read (a damaged row counts as no hold): how many of those.
Result<int64_t> settle_ran_out(sqlite::Connection& conn, std::string_view id, const fs::path& base);

}  // namespace vesk::spool_holds
