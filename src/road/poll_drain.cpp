#include "road/poll_drain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.hpp"
#include "road/spool_take.hpp"

namespace vesk::poll_drain {
namespace {

constexpr auto MARK_RETRY_FIRST = std::chrono::seconds(1);
constexpr auto MARK_RETRY_MAX = std::chrono::seconds(60);
constexpr auto PURGE_PERIOD = std::chrono::hours(1);

}  // namespace

// Only the holder of the perch's drain lock reads, so a second poll of the
// perch never puts the same rows out.
std::optional<int> SpoolDrain::drain(const Reader& reader) {
  if (!unmarked_.empty() && SteadyClock::now() >= next_mark_retry_) mark_printed({});
  const auto now = SteadyClock::now();
  if (now < next_read_try_) return std::nullopt;
  const spool::MarkerStamp stamp = spool::marker_stamp(opt_.id, opt_.base);
  if (drained_stamp_ == stamp && now < next_full_drain_) return std::nullopt;
  auto lock = spool::DrainLock::try_acquire(opt_.id, opt_.base);
  if (!lock) {
    drained_stamp_.reset();  // another reader of this perch is printing: look again next turn
    return std::nullopt;
  }
  // Taken before the read: an insert that lands during it changes the marker
  // afterwards and is read on the next turn.
  drained_stamp_ = stamp;
  if (!spool::marker_settled(stamp)) drained_stamp_.reset();
  next_full_drain_ = now + spool::MARKER_TRUST_PERIOD;
  // From the first pending row each time: a row a hand-out held while later
  // ones were printed is read once its hold ends.
  int64_t after = 0;
  for (;;) {
    spool_take::Mended mended;
    auto rows = spool_take::peek_batch(opt_.id, opt_.base, after, {}, &mended);
    // Each is said as it is set right: a later read does not meet it again.
    if (!mended.parts.empty()) {
      opt_.report(fmt::format("[vesk] poll: the spool of {} had {}; the table is made anew, and a split message "
                              "whose record it lost starts again from its first part",
                              opt_.id, mended.parts));
    }
    if (mended.unreadable_holds > 0) {
      opt_.report(fmt::format("[vesk] poll: {} hold(s) on the spool of {} could not be read; they count as none, and "
                              "their messages go out",
                              mended.unreadable_holds, opt_.id));
    }
    if (!rows) {
      drained_stamp_.reset();
      if (read_failures_ == 0) {
        opt_.report(fmt::format("[vesk] poll: could not read the spool of {}: {}; trying again with growing pauses",
                                opt_.id, rows.error().message));
      }
      next_read_try_ = SteadyClock::now() + time::doubling_pause(++read_failures_, MARK_RETRY_FIRST, MARK_RETRY_MAX);
      return std::nullopt;
    }
    read_failures_ = 0;
    // Only on a spool that could be read: one that cannot is said once, above.
    if (after == 0) purge_old_rows();
    if (rows->empty()) return std::nullopt;
    after = rows->back().id;
    if (auto done = take_batch(*rows, reader)) {
      drained_stamp_.reset();  // rows may remain: read again at the next turn
      return done;
    }
  }
}

std::optional<int> SpoolDrain::take_batch(const std::vector<spool::SpoolRow>& rows, const Reader& reader) {
  std::vector<int64_t> printed;
  std::optional<int> done;
  // A row whose line waits for the caller already (a poll ended between
  // storing it and marking the row) is the caller's: it is not handed over
  // again, and the caller marks it once it takes the line.
  const auto stored = reader.waiting();
  const auto kept = kept_parts(rows);
  for (const auto& row : rows) {
    if (unmarked_.count(row.id) != 0 || stored.count(row.id) != 0) continue;
    const auto parts = kept.find(row.id);
    if (!reader.take(row, parts == kept.end() ? nullptr : &parts->second)) {
      done = 1;
      break;
    }
    printed.push_back(row.id);
    reader.delivered();
    if (opt_.once) {
      done = 0;
      break;
    }
  }
  mark_printed(printed);
  return done;
}

// Where the poll's conversation goes on with the split messages among the
// rows whose first parts it holds. A record that cannot be read, or does not
// fit its row, counts as none: the message then goes out whole, its head
// with it. So does every one for a poll that knows its session but not its
// transcript: which parts the conversation still holds (a compaction, a
// rewind since) shows only there.
std::map<int64_t, spool_parts::Parts> SpoolDrain::kept_parts(const std::vector<spool::SpoolRow>& rows) const {
  if (opt_.conversation.empty() || opt_.transcript.empty()) return {};
  const auto conversation = spool_parts::conversation(opt_.id, opt_.base, opt_.conversation, opt_.transcript);
  return spool_parts::going_on_for(opt_.id, opt_.base, conversation, rows);
}

void SpoolDrain::flush_marks() {
  if (!unmarked_.empty()) mark_printed({});
}

// Marks printed rows delivered, with those whose mark failed before. A mark
// that keeps failing (a full disk) is retried with a growing pause and
// reported once per streak; the rows are not printed again meanwhile.
void SpoolDrain::mark_printed(const std::vector<int64_t>& row_ids) {
  unmarked_.insert(row_ids.begin(), row_ids.end());
  if (unmarked_.empty()) return;
  auto marked = spool::mark_delivered(opt_.id, {unmarked_.begin(), unmarked_.end()}, opt_.base);
  if (marked) {
    unmarked_.clear();
    mark_backoff_ = std::chrono::milliseconds(0);
    return;
  }
  if (mark_backoff_.count() == 0) {
    opt_.report(fmt::format("[vesk] poll: could not mark {} printed messages delivered: {}; retrying",
                            unmarked_.size(), marked.error().message));
  }
  mark_backoff_ = std::clamp<std::chrono::milliseconds>(mark_backoff_ * 2, MARK_RETRY_FIRST, MARK_RETRY_MAX);
  next_mark_retry_ = SteadyClock::now() + mark_backoff_;
}

void SpoolDrain::purge_old_rows() {
  const auto now = SteadyClock::now();
  if (now < next_purge_) return;
  next_purge_ = now + PURGE_PERIOD;
  if (auto purged = spool::purge_delivered(opt_.id, opt_.base); !purged) {
    opt_.report(fmt::format("[vesk] poll: could not remove old delivered messages of {}: {}", opt_.id,
                            purged.error().message));
  }
}

}  // namespace vesk::poll_drain
