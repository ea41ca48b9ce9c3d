/*
 * Checks two small lookups: how the two list flags pick a ListMode and what each mode shows, and
 * how trace::enabled reads the ZNA_TRACE variable, which a ScopedEnv sets and clears.
 */
#include <gtest/gtest.h>

#include "common/list_filter.hpp"
#include "common/trace.hpp"
#include "support/scoped_env.hpp"

namespace vesk {
namespace {

using list_filter::ListMode;

TEST(ListMode, FlagsChooseTheMode) {
  struct Case {
    bool all, offline;
    ListMode mode;
    bool online_shown, offline_shown;
    const char* name;
  };
  // Offline wins when both flags are set, so the last row expects the same as the third.
  const Case cases[] = {
      {false, false, ListMode::Online, true, false, "Online"},
      {true, false, ListMode::All, true, true, "All"},
      {false, true, ListMode::Offline, false, true, "Offline"},
      {true, true, ListMode::Offline, false, true, "Offline"},
  };
  for (const auto& c : cases) {
    const ListMode m = ListMode::from_flags(c.all, c.offline);
    EXPECT_EQ(m, c.mode) << c.all << c.offline;
    EXPECT_EQ(m.shows_online(), c.online_shown) << m;
    EXPECT_EQ(m.shows_offline(), c.offline_shown) << m;
    EXPECT_EQ(m.name(), c.name);
  }
  EXPECT_FALSE(ListMode(ListMode::All) == ListMode::Online);
}

TEST(Trace, OnForAnyValueButEmptyAndZero) {
  test::ScopedEnv env;
  // Cleared first, so the first check shows that an unset variable reads as off.
  env.unset("ZNA_TRACE");
  EXPECT_FALSE(trace::enabled());
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"no", true}, {"off", true},
      {"00", true}, {" 0", true}, {"0 ", true}, {"\xff", false},
  };
  // The empty string and a lone "0" read as off, while padded zeros, "00" and words such as "no"
  // or "off" still turn tracing on.
  for (const auto& [value, on] : cases) {
    env.set("ZNA_TRACE", value);
    EXPECT_EQ(trace::enabled(), on) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace vesk
