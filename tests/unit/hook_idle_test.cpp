/*
 * Tests that write_more_done_sentinel creates ".more-done" in the perch's "-psyche" directory only
 * when the perch's info.json parses with state "live" and a non-empty session and the psyche's
 * ready file exists, and never in the perch's own directory. With VESK_ECHO_COMMUNE set it writes
 * nothing, and an id such as "../selfy" is ignored without failing. Each case runs in its own home
 * and environment.
 */
#include "hooks/hook_idle.hpp"

#include <gtest/gtest.h>

#include "support/perch_files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk::hook_idle {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  // Each field is a case input or its expectation: the record text, whether the psyche's ready
  // file exists, and whether the sentinel should appear.
  std::string self_info;  // empty: no record
  bool psyche_ready;
  bool written;
};

class MoreDoneSentinel : public ::testing::TestWithParam<Case> {};

TEST_P(MoreDoneSentinel, OnlyForALiveSelfWithASessionAndItsPsycheUp) {
  const Case& c = GetParam();
  test::ScopedHome home;
  test::ScopedEnv env;
  // Unset so an inherited value cannot suppress the write in the cases that expect one.
  env.unset("VESK_ECHO_COMMUNE");
  const fs::path self = home.path() / "veskery" / "selfy";
  if (!c.self_info.empty()) test::write_text_file(self / "info.json", c.self_info);
  // The directory exists in every case, so a missing sentinel cannot come from a missing
  // directory.
  fs::create_directories(home.path() / "veskery" / "selfy-psyche");
  if (c.psyche_ready) test::write_text_file(home.path() / "veskery" / "selfy-psyche" / "ready", "");
  write_more_done_sentinel("selfy");
  EXPECT_EQ(fs::exists(home.path() / "veskery" / "selfy-psyche" / ".more-done"), c.written);
  EXPECT_FALSE(fs::exists(self / ".more-done"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoreDoneSentinel,
    ::testing::Values(Case{"live", test::record_json("selfy", "1", "sess-uuid-1", "live"), true, true},
                      Case{"no_record", "", true, false},
                      Case{"malformed", "{not json", true, false},
                      Case{"listener", test::record_json("selfy", "1", "sess-uuid-1", "listener"), true, false},
                      Case{"capsule", test::record_json("selfy", "1", "sess-uuid-1", "capsule"), true, false},
                      Case{"empty_session", test::record_json("selfy", "1", "", "live"), true, false},
                      Case{"psyche_down", test::record_json("selfy", "1", "sess-uuid-1", "live"), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoreDoneSentinelGuard, TheEchoCommuneRunWritesNone) {
  test::ScopedHome home;
  test::ScopedEnv env;
  env.set("VESK_ECHO_COMMUNE", "1");
  test::write_text_file(home.path() / "veskery" / "selfy" / "info.json",
                        test::record_json("selfy", "1", "sess-uuid-1", "live"));
  test::write_text_file(home.path() / "veskery" / "selfy-psyche" / "ready", "");
  write_more_done_sentinel("selfy");
  EXPECT_FALSE(fs::exists(home.path() / "veskery" / "selfy-psyche" / ".more-done"));
  write_more_done_sentinel("../selfy");  // not a perch id: nothing, no failure
}

}  // namespace
}  // namespace vesk::hook_idle
