// A poll's road from its perch's spool: the pending rows read oldest first, a
// bounded batch at a time, each given to the poll's reader and the batch
// marked delivered before the next is read, so that a crash repeats one batch
// at most and never loses a row; marks that fail are retried, an unreadable
// spool is tried again after growing pauses, and old delivered rows go.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "road/spool.hpp"
#include "road/spool_parts.hpp"

namespace vesk::poll_drain {

namespace fs = std::filesystem;

// What the poll does with the rows it reads.
struct Reader {
  // Puts the row out (printed, or stored for the caller); `parts`, when the
  // poll's conversation has the first parts of the message, says where its
  // rest begins. False when it could not: the row stays pending and the
  // poll ends.
  std::function<bool(const spool::SpoolRow& row, const spool_parts::Parts* parts)> take;
  // Rows whose line the caller has already (a hand-over line from an
  // earlier run): not taken again.
  std::function<std::set<int64_t>()> waiting;
  // A row went out.
  std::function<void()> delivered;
};

struct Options {
  std::string id;
  fs::path base;
  bool once = false;          // stop after the first row taken
  // The poll's conversation: its session and the transcript that shows which
  // parts of a split message it holds (either empty: whole messages only).
  std::string conversation;
  fs::path transcript;
  std::function<void(const std::string& line)> report;
};

class SpoolDrain {
 public:
  explicit SpoolDrain(Options options) : opt_(std::move(options)) {}

  // Reads and puts out what is pending, unless the marker says nothing
  // changed since the last read; an exit code once the poll ends (1: a row
  // could not be put out; 0: --once took one).
  std::optional<int> drain(const Reader& reader);
  // Marks what was put out but could not be marked before.
  void flush_marks();

 private:
  std::optional<int> take_batch(const std::vector<spool::SpoolRow>& rows, const Reader& reader);
  std::map<int64_t, spool_parts::Parts> kept_parts(const std::vector<spool::SpoolRow>& rows) const;
  void mark_printed(const std::vector<int64_t>& row_ids);
  void purge_old_rows();

  using SteadyClock = std::chrono::steady_clock;
  Options opt_;
  // The spool's `.has-messages` marker as of the last read of the spool, and
  // when the spool is read regardless of it.
  std::optional<spool::MarkerStamp> drained_stamp_;
  SteadyClock::time_point next_full_drain_ = SteadyClock::time_point::min();
  // Printed, but the mark failed (a full disk): never printed again by this
  // run while its mark waits.
  std::set<int64_t> unmarked_;
  std::chrono::milliseconds mark_backoff_{0};
  SteadyClock::time_point next_mark_retry_ = SteadyClock::time_point::min();
  SteadyClock::time_point next_purge_ = SteadyClock::time_point::min();
  // A spool that cannot be read (a damaged file) is tried again after a
  // growing pause, and said once per streak.
  uint32_t read_failures_ = 0;
  SteadyClock::time_point next_read_try_ = SteadyClock::time_point::min();
};

}  // namespace vesk::poll_drain
