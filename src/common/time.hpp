// Texts that people read about time, and the calendar helpers behind them.
// Local time comes from the C library (localtime_r, tm_gmtoff), so TZ applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>

namespace vesk::time {

// Current local time as "2026-01-01 00:00:00 PST": the label is "PST" at
// UTC-8, "PDT" at UTC-7 and "PT" at any other offset.
std::string format_timestamp();
// The same stamp for a given instant (what format_timestamp renders for now).
std::string format_timestamp_at(int64_t epoch);

// An age such as "5m ago"; a moment in the future reads as "0s ago".
std::string relative_time(int64_t then, int64_t now);

// strftime of an instant in local time. Besides strftime's own conversions,
// "%:z" gives the offset as "+hh:mm". Empty when the instant is outside the
// range the C library can represent.
std::string format_local(int64_t epoch, const std::string& pattern);
// strftime of an instant in UTC; same contract as format_local.
std::string format_utc(int64_t epoch, const std::string& pattern);

// An RFC 3339 date-time with its zone ("2026-03-29T15:30:00Z",
// "2026-03-29T15:30:00.25+02:00") as whole Unix seconds; a fraction is
// dropped. Empty for any other text or an impossible date.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// Exactly "%Y-%m-%dT%H:%M:%S" (four-digit year, two digits elsewhere) as
// broken-down fields without a zone; empty for any other text or an
// impossible date. tm_isdst is -1.
std::optional<std::tm> parse_naive_datetime(std::string_view text);

// Where a local wall-clock time falls on the time line. A daylight-saving
// change skips some wall times (none match) and repeats others (two match).
struct LocalResult {
  enum Kind { Unique, Skipped, Repeated };
  Kind kind = Skipped;
  int64_t earliest = 0;  // the instant (Unique) or the first of two (Repeated)
  int64_t latest = 0;    // the second of two (Repeated), else == earliest
};
// Reads tm_year, tm_mon, tm_mday, tm_hour, tm_min and tm_sec of the fields in
// the local zone (TZ applies); the other members are ignored.
LocalResult local_to_epoch(const std::tm& fields);

// The one reading of the wall clock ("now"): nanoseconds since 1970, negative
// on a clock set earlier. Every other notion of now is built on it.
int64_t now_ns();

// Whole seconds of the wall clock since 1970; throws Fatal("System clock
// before UNIX epoch") on a clock set earlier.
int64_t now_secs_or_stop();

// The pause after `failures` failures in a row (the first counts as 1):
// `first`, doubled for each failure after the first, never more than `most`.
std::chrono::seconds doubling_pause(uint32_t failures, std::chrono::seconds first, std::chrono::seconds most);

}  // namespace vesk::time
