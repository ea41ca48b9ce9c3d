// Texts that people read about time, and the calendar helpers behind them.
// Local time comes from the C library (localtime_r, tm_gmtoff), so TZ applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Whole seconds of the wall clock since 1970; throws Fatal("System clock
// before UNIX epoch") on a clock set earlier.
int64_t now_secs_or_stop();

}  // namespace vesk::time
