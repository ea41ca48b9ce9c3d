// A perch's store of messages that did not travel over TCP: spool.db in the
// perch directory, one table `messages`. Every operation opens its own
// connection and closes it before it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/protocol.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace vesk::spool {

namespace fs = std::filesystem;

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// Opens (creating when missing) <base>/<id>/spool.db; refuses an id that is not
// one plain path component before anything is created.
Result<sqlite::Connection> open(std::string_view id, const fs::path& base);

Status spool_message(std::string_view recipient, std::string_view from, std::string_view body,
                     const fs::path& base);
Status spool_message_deferred(std::string_view recipient, std::string_view from,
                              std::string_view body, const fs::path& base);

// Spools the bodies, in order, from one sender in one transaction: all of
// them or none.
Status spool_messages(std::string_view recipient, std::string_view from, const std::vector<std::string>& bodies,
                      const fs::path& base);

Result<int64_t> pending_count(std::string_view id, const fs::path& base);
Result<int64_t> pending_count_non_deferred(std::string_view id, const fs::path& base);

// The message a row holds, read as a frame with the same sender and body is.
protocol::Message message_of(SpoolRow row);

// The drains return each row's message (see message_of) and mark the rows.
Result<std::vector<protocol::Message>> drain_all(std::string_view id, const fs::path& base);
Result<std::vector<protocol::Message>> drain_non_deferred(std::string_view id, const fs::path& base);
Result<std::optional<protocol::Message>> drain_one(std::string_view id, const fs::path& base);
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base);
Status mark_delivered(std::string_view id, const std::vector<int64_t>& row_ids, const fs::path& base);

// How much of a backlog one read takes: a reader that marks each batch before
// it reads the next holds little in memory, and a crash repeats one batch at most.
struct BatchLimits {
  size_t rows = 100;
  size_t bytes = 1 << 20;  // past the first row, which is always taken
};
// Pending rows whose id is above `after_id` and that no hand-out holds,
// oldest first, within the limits. Marks nothing but what holds that ran out
// show delivered (see HOLD_SECS), settled first.
Result<std::vector<SpoolRow>> peek_batch(std::string_view id, const fs::path& base, int64_t after_id,
                                         BatchLimits limits = {});
// The highest id a row of the spool has (0 for none): a row stored later gets
// a higher one (ids are never reused). A perch without a spool gives 0, and
// none is created.
Result<int64_t> last_row_id(std::string_view id, const fs::path& base);
// Whether a row with an id above `after_id` holds this sender and body,
// delivered or not: how a writer cut short between its insert and its own
// record of it learns which it was.
Result<bool> holds_row_after(std::string_view id, const fs::path& base, int64_t after_id, std::string_view from,
                             std::string_view body);
// What a reader is offered: the oldest pending rows within the limits, and
// how many rows are pending in all.
struct Batch {
  std::vector<SpoolRow> rows;
  int64_t pending = 0;
};

// A hand-out whose reader has yet to show that it got it (a session hook's:
// the host may throw it away) holds its rows: no read of the spool, a poll's
// included, takes a held row, until the hold ends. The holder ends it at its
// settle, marking the rows delivered or letting them go out again; a hold the
// holder never settles runs out this long after it began, so that no row is
// kept from every reader for ever, and is then settled by its proof (see
// Proof) at the next peek_batch.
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
// that settles them should their hold run out first.
struct Marks {
  std::vector<int64_t> delivered;
  std::vector<int64_t> held;
  std::optional<Proof> proof = std::nullopt;
  bool operator==(const Marks&) const = default;
};
// The rows it handed out; none when the hand-out failed.
using Take = std::function<std::optional<Marks>(const Batch&)>;
// Offers the batch to `take` inside the write transaction that marks the rows
// it returns: the marks are committed only when it returns, so a failed
// hand-out leaves every row pending, and no other reader can take them
// meanwhile. `take` is not called when nothing is pending. `settled`: what
// is now known of an earlier hand-out, applied in the same transaction
// before the read (and so not at all when it fails): its delivered rows are
// marked, its held rows keep their holds, and every other hold of the spool
// ends.
Status take_batch(std::string_view id, const fs::path& base, BatchLimits limits, const Take& take,
                  const Marks& settled = {});
// The settle alone, with no read: for a holder that hands nothing out now.
Status settle(std::string_view id, const fs::path& base, const Marks& settled);

// The oldest pending row, offered without its body: its sender, the body's
// size in bytes and a reader of slices of the body, so that a reader handing
// a large message out a part at a time reads only the part (and the pages
// that lead to it), not the whole message each time.
struct RowSlices {
  int64_t id = 0;
  std::string from_id;
  size_t body_size = 0;
  int64_t pending = 0;  // rows pending in all, this one included
  // Up to `n` bytes of the body from `at`; none when the read failed.
  std::function<std::optional<std::string>(size_t at, size_t n)> read;
};
using TakeSlices = std::function<std::optional<Marks>(const RowSlices&)>;
// As take_batch, for the row `row_id` alone and only while it is the oldest
// pending row (once `settled` is applied): false, with `take` not called,
// when it is not (delivered, expired, or a row before it pending again).
Result<bool> take_slices(std::string_view id, const fs::path& base, int64_t row_id, const TakeSlices& take,
                         const Marks& settled = {});

// The right to print a perch's spooled messages: whoever holds it is the only
// reader taking rows out, so two readers never print the same row. Held until
// destroyed; the lock goes with the process too.
class DrainLock {
 public:
  // None while another process holds it, or when it cannot be taken.
  static std::optional<DrainLock> try_acquire(std::string_view id, const fs::path& base);

 private:
  explicit DrainLock(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;
};

// Delivered rows are kept for a day (a reader that crashed may still need to
// know what it printed) and then removed, so the spool does not grow for ever.
inline constexpr int64_t DELIVERED_RETENTION_SECS = 24 * 60 * 60;
// Removes delivered rows created more than `retention_secs` ago and, when that
// leaves much of the file unused, gives the space back. Returns the rows removed.
Result<int64_t> purge_delivered(std::string_view id, const fs::path& base,
                                int64_t retention_secs = DELIVERED_RETENTION_SECS);

Status purge_expired(sqlite::Connection& conn);
// Whole seconds since 1970; throws Fatal("System clock before UNIX epoch").
int64_t now_epoch();
// Touches the empty `.has-messages` marker in the recipient's perch directory
// (creating it when missing): its times move with every insert.
void touch_has_messages(std::string_view recipient, const fs::path& base);

// Every insert touches the `.has-messages` marker after its commit, so a reader
// that took the marker's stamp before it last read the spool knows, while the
// stamp is unchanged, that nothing new was stored: it need not open the
// database at all.
struct MarkerStamp {
  bool exists = false;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const MarkerStamp&) const = default;
};
MarkerStamp marker_stamp(std::string_view id, const fs::path& base);

// File times tick coarsely (a few ms) and inode numbers are reused, so two
// inserts in one tick can leave identical markers: a marker written less than
// a moment ago is not trusted yet. A missing marker is settled.
bool marker_settled(const MarkerStamp& stamp);

// An unchanged marker is trusted for this long; a read past it covers a marker
// that could not be written at all (a full disk).
inline constexpr std::chrono::seconds MARKER_TRUST_PERIOD{30};

}  // namespace vesk::spool
