/*
 * Checks the time helpers under set TZ values: a timestamp label derived from the zone's UTC
 * offset, strftime-style formatting in local time and UTC, and relative-age buckets that hold at
 * the int64 limits.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "support/scoped_env.hpp"

namespace vesk::time {
namespace {

// One instant in each half of the year, so zones with daylight saving show both offsets.
constexpr int64_t kWinter = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr int64_t kSummer = 1783036800;  // 2026-07-03 00:00:00 UTC

struct ZoneCase {
  const char* tz;
  int64_t epoch;
  const char* expected;
};

// The label follows the offset, not the zone name: UTC-8 gives PST, UTC-7 gives PDT (Denver in
// winter too), anything else PT, as for UTC and Berlin.
TEST(Timestamp, LabelFollowsTheOffsetOfTheLocalZone) {
  test::ScopedEnv env;
  const ZoneCase cases[] = {
      {"America/Los_Angeles", kWinter, "2025-12-31 16:00:00 PST"},
      {"America/Los_Angeles", kSummer, "2026-07-02 17:00:00 PDT"},
      {"UTC", kWinter, "2026-01-01 00:00:00 PT"},
      {"UTC+7", kWinter, "2025-12-31 17:00:00 PDT"},  // POSIX sign: UTC-7 all year
      {"UTC+7", kSummer, "2026-07-02 17:00:00 PDT"},
      {"Europe/Berlin", kWinter, "2026-01-01 01:00:00 PT"},
      {"Europe/Berlin", kSummer, "2026-07-03 02:00:00 PT"},
      {"America/Denver", kWinter, "2025-12-31 17:00:00 PDT"},
  };
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(format_timestamp_at(c.epoch), c.expected) << c.tz;
  }
  // The zone is read at each call: a change of TZ applies at once.
  env.set("TZ", "America/Los_Angeles");
  const std::string pacific = format_timestamp();
  EXPECT_TRUE(std::regex_match(pacific, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]T)"))) << pacific;
  env.set("TZ", "UTC");
  const std::string utc = format_timestamp();
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)"))) << utc;
}

TEST(Timestamp, FormatsWithOffsetPatterns) {
  test::ScopedEnv env;
  env.set("TZ", "America/Los_Angeles");
  EXPECT_EQ(format_local(kSummer, "%Y-%m-%dT%H:%M:%S%:z"), "2026-07-02T17:00:00-07:00");
  // "%%" yields a literal percent sign.
  EXPECT_EQ(format_local(kSummer, "100%% %H"), "100% 17");
  EXPECT_EQ(format_utc(kSummer, "%Y-%m-%dT%H:%M:%SZ"), "2026-07-03T00:00:00Z");
  env.set("TZ", "Asia/Kolkata");
  // A half-hour offset is printed as +05:30.
  EXPECT_EQ(format_local(kWinter, "%:z"), "+05:30");
}

// Each unit is a floor division: 2591999 s is 4 whole weeks, 2592000 (30 days) is 1mo, 31536000
// (365 days) is 1y. A future time gives 0s, and a span past INT64_MAX saturates at INT64_MAX /
// 31536000 = 292471208677 years rather than wrapping.
TEST(RelativeTime, BucketsAndBounds) {
  const std::pair<int64_t, const char*> from_zero[] = {
      {0, "0s ago"},          {30, "30s ago"},       {59, "59s ago"},       {60, "1m ago"},
      {300, "5m ago"},        {3599, "59m ago"},     {3600, "1h ago"},      {10800, "3h ago"},
      {86399, "23h ago"},     {86400, "1d ago"},     {172800, "2d ago"},    {604799, "6d ago"},
      {604800, "1w ago"},     {1209600, "2w ago"},   {2591999, "4w ago"},   {2592000, "1mo ago"},
      {5184000, "2mo ago"},   {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
      {INT64_MAX, "292471208677y ago"},
  };
  for (const auto& [now, text] : from_zero) EXPECT_EQ(relative_time(0, now), text) << now;
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  EXPECT_EQ(relative_time(INT64_MIN, 0), "292471208677y ago");
  EXPECT_EQ(relative_time(INT64_MIN, INT64_MAX), "292471208677y ago");
  EXPECT_EQ(relative_time(INT64_MAX, INT64_MIN), "0s ago");
  EXPECT_EQ(relative_time(-60, 0), "1m ago");
}

}  // namespace
}  // namespace vesk::time
