#include "common/time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

#include "common/result.hpp"

namespace vesk::time {
namespace {

std::optional<std::tm> to_tm(int64_t epoch, bool local) {
  if (epoch < std::numeric_limits<time_t>::min() || epoch > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  const auto t = static_cast<time_t>(epoch);
  // localtime_r reads the zone once per process; tzset makes a change of TZ
  // or of the system zone apply at the next call.
  if (local) tzset();
  std::tm tm{};
  if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return std::nullopt;
  return tm;
}

std::string offset_text(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[48];  // room for any long, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return buf;
}

std::string strftime_tm(const std::tm& tm, const std::string& pattern) {
  // "%:z" is a GNU date extension that strftime lacks: expand it first.
  std::string expanded;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "%:z") == 0) {
      expanded += offset_text(tm.tm_gmtoff);
      i += 2;
    } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
      expanded += pattern.substr(i, 2);
      ++i;
    } else {
      expanded += pattern[i];
    }
  }
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, expanded.c_str(), &tm);
  return std::string(buf, n);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The wall-clock fields read as if they were UTC.
int64_t wall_as_utc(const std::tm& tm) {
  const int64_t days = days_from_civil(int64_t{tm.tm_year} + 1900, int64_t{tm.tm_mon} + 1, tm.tm_mday);
  return days * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of the text, with any single separator
// byte at index 10 (checked by the callers). Leap second 60 only when allowed.
std::optional<std::tm> date_time_prefix(std::string_view text, bool allow_leap_second) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > (allow_leap_second ? 60 : 59)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  tm.tm_isdst = -1;
  return tm;
}

std::optional<long> local_offset_at(int64_t epoch) {
  const auto tm = to_tm(epoch, true);
  if (!tm) return std::nullopt;
  return tm->tm_gmtoff;
}

int64_t wall_now() { return now_ns() / 1'000'000'000; }

}  // namespace

std::string format_timestamp_at(int64_t epoch) {
  const auto tm = to_tm(epoch, true);
  if (!tm) return "1970-01-01 00:00:00 PT";
  const char* label = tm->tm_gmtoff == -28800 ? "PST" : tm->tm_gmtoff == -25200 ? "PDT" : "PT";
  return strftime_tm(*tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string format_timestamp() { return format_timestamp_at(wall_now()); }

std::string relative_time(int64_t then, int64_t now) {
  int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d)) {
    d = then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  const int64_t n = d < 0 ? 0 : d;
  struct Row {
    int64_t below;
    int64_t unit;
    const char* suffix;
  };
  static constexpr Row kRows[] = {
      {60, 1, "s"},
      {3600, 60, "m"},
      {86400, 3600, "h"},
      {604800, 86400, "d"},
      {2592000, 604800, "w"},
      {31536000, 2592000, "mo"},
      {std::numeric_limits<int64_t>::max(), 31536000, "y"},
  };
  for (const Row& row : kRows) {
    if (n < row.below || row.below == std::numeric_limits<int64_t>::max()) {
      return std::to_string(n / row.unit) + row.suffix + " ago";
    }
  }
  return "0s ago";  // unreachable: the last row has no bound
}

std::string format_local(int64_t epoch, const std::string& pattern) {
  const auto tm = to_tm(epoch, true);
  return tm ? strftime_tm(*tm, pattern) : std::string();
}

std::string format_utc(int64_t epoch, const std::string& pattern) {
  const auto tm = to_tm(epoch, false);
  return tm ? strftime_tm(*tm, pattern) : std::string();
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  if (text.size() < 20) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto tm = date_time_prefix(text, true);
  if (!tm) return std::nullopt;
  size_t pos = 19;
  if (text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
  } else {
    return std::nullopt;
  }
  // A leap second names the instant of the second before it.
  if (tm->tm_sec == 60) tm->tm_sec = 59;
  return wall_as_utc(*tm) - offset;
}

std::optional<std::tm> parse_naive_datetime(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T') return std::nullopt;
  return date_time_prefix(text, false);
}

LocalResult local_to_epoch(const std::tm& fields) {
  const int64_t wall = wall_as_utc(fields);
  // The offsets in force a day either side cover any single zone change
  // around this wall time; each candidate instant must map back to the wall.
  std::set<int64_t> instants;
  for (const int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const auto offset = local_offset_at(probe);
    if (!offset) continue;
    const int64_t candidate = wall - *offset;
    const auto back = to_tm(candidate, true);
    if (back && wall_as_utc(*back) == wall) instants.insert(candidate);
  }
  LocalResult result;
  if (instants.empty()) return result;
  result.earliest = *instants.begin();
  result.latest = *instants.rbegin();
  result.kind = instants.size() == 1 ? LocalResult::Unique : LocalResult::Repeated;
  return result;
}

int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_secs_or_stop() {
  // Nanoseconds, so that a clock a fraction of a second before 1970 (which
  // whole seconds round to 0) stops as well.
  const int64_t ns = now_ns();
  if (ns < 0) throw Fatal("System clock before UNIX epoch");
  return ns / 1000000000;
}

std::chrono::seconds doubling_pause(uint32_t failures, std::chrono::seconds first, std::chrono::seconds most) {
  auto pause = first;
  for (uint32_t i = 1; i < failures && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

}  // namespace vesk::time
