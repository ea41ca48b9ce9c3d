#include "common/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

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
  char buf[48];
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

int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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

int64_t now_secs_or_stop() {
  // Nanoseconds, so that a clock a fraction of a second before 1970 (which
  // whole seconds round to 0) stops as well.
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (ns < 0) throw Fatal("System clock before UNIX epoch");
  return ns / 1000000000;
}

}  // namespace vesk::time
