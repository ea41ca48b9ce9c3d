// Where a message too large for one hook stands in the conversation its
// parts went to (the spool's `parts` table): every reader of the perch, a
// hook or a poll, knows from it which parts a conversation already has. A
// reader of that conversation goes on from the next part; any other starts
// the message over, so no reader gets a tail without its head.
//
// A row keyed by the message's row id and an empty tag is what the
// conversation has kept; one keyed by a hand-out's tag is what it will have
// once that hand-out is shown kept (see spool_holds::Proof), so that a hold
// settled by any reader moves the message on as its holder would have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "road/spool.hpp"

namespace vesk::spool_parts {

namespace fs = std::filesystem;

struct Parts {
  int64_t row = 0;
  std::string session;  // the conversation (the host's session id) the parts went to
  size_t next = 0;      // the part that goes out next, 2 to `of`
  size_t of = 0;        // the message's parts in all
  size_t body_at = 0;   // the byte of the row's body where part `next` begins
  bool raw = false;     // the body is the whole line (an envelope passed on)
  bool operator==(const Parts&) const = default;
};

// Whether the parts went to the conversation `session`. An empty session id
// names no conversation: a reader without one is never taken for the one
// that has the first parts.
bool belong_to(const Parts& parts, std::string_view session);

// Whether the record can say where the message stands, against its row's
// body (`body_size` bytes, its sender line included): the next part begins
// inside the body, at its end at most (a part then of the line's closing
// alone), and each part still to come carries a byte of the body at least
// (but such a closing). One that does not fit is no progress: the message
// starts again from its head.
bool fits(const Parts& parts, size_t body_size);

// The steps below run on a connection of spool::open, inside its caller's
// write transaction, which they never undo: a step that fails (a damaged
// table) is undone alone and records nothing. They fail only when the
// transaction itself ended (a full disk), its marks with it.

// What the conversation now has kept: replaces what it had and drops every
// hand-out's candidate for the row.
Status record_kept(sqlite::Connection& conn, const Parts& parts);
// What the conversation will have once the hand-out `tag` is shown kept.
Status record_candidate(sqlite::Connection& conn, const Parts& parts, std::string_view tag);
// The hand-out `tag` was shown kept: its candidate for the row, if any,
// becomes what the conversation has.
Status promote(sqlite::Connection& conn, int64_t row, std::string_view tag);
// Drops the candidates of rows no hand-out holds any longer: their
// hand-outs went out again, or were settled.
Status drop_unheld_candidates(sqlite::Connection& conn);
// Forgets the rows' parts: the messages are delivered.
Status forget(sqlite::Connection& conn, const std::vector<int64_t>& row_ids);

// The reads count a record that cannot be read (nor a table), or names no
// part to go on from, as none: the message then goes out from its head.

// Whether the conversation `session` has kept parts of any message: read
// before a write transaction, so that a reader with none takes no lock.
bool any_kept_by(sqlite::Connection& conn, std::string_view session);
// What a conversation has kept of the row; none when nothing.
std::optional<Parts> kept(sqlite::Connection& conn, int64_t row);

// What the conversation `session` has kept of each of the rows that fits it,
// for a reader that has already read them (a poll holding the perch's drain
// lock). Empty for an empty session id.
std::map<int64_t, Parts> kept_by(std::string_view id, const fs::path& base, std::string_view session,
                                 const std::vector<spool::SpoolRow>& rows);

}  // namespace vesk::spool_parts
