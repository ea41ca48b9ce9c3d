/*
 * Tests how a dead Psyche wrapper is detected and reported. extract_psyche_dead_id reads the id
 * out of a PSYCHE_DEAD report. check_psyches, in the touch loop, counts misses for each Psyche
 * perch and reports one whose wrapper is not healthy. handle_report, in the boot spine, forwards a
 * report to Self's spool only when it comes from the spine's own Touch and the Psyche's ready file
 * is still there. The Supervision fixture writes Psyche perches under a fresh home, and a fake
 * wrapper plays a healthy one.
 */
#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "live/boot_spine.hpp"
#include "live/start.hpp"
#include "live/touch_loop.hpp"
#include "road/spool.hpp"
#include "support/fake_wrapper.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::boot_spine {
namespace {

namespace fs = std::filesystem;

// The id follows "PSYCHE_DEAD: " with exactly one space and ends at a line break, even inside an
// event tag or after a reply line. Letters, digits, '-' and '_' pass, while an empty id, a missing
// space, an inner space or a dot gives nullopt.
TEST(PsycheDeadReport, Extraction) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PSYCHE_DEAD: tosk-psyche", "tosk-psyche"},
      {"<EVENT type=\"msg\" from=\"touch-x\">PSYCHE_DEAD: tosk-psyche</EVENT>", "tosk-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {"PSYCHE_DEAD: foo\r\nother", "foo"},
      {"__REPLY_TO__:x-touch\nPSYCHE_DEAD: a_b-psyche", "a_b-psyche"},
      {"PSYCHE_DEAD: ", std::nullopt},
      {"<EVENT type=\"msg\" from=\"x\">hello world</EVENT>", std::nullopt},
      {"PSYCHE_DEAD:tosk-psyche", std::nullopt},
      {"PSYCHE_DEAD: to sk", std::nullopt},
      {"PSYCHE_DEAD: tosk.psyche", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extract_psyche_dead_id(text), want) << text;
}

class Supervision : public ::testing::Test {
 protected:
  // Writes the "<id>-psyche" perch with the text pid BUSY. Such a Psyche has no wrapper unless a
  // pid file is written for it.
  void psyche(const std::string& self_id) {
    test::write_perch(home_.path(), self_id + "-psyche",
                      test::record_json(self_id + "-psyche", "\"BUSY\"", "s", "psyche"));
  }
  test::ScopedHome home_;
  test::TempDir bin_;
};

TEST_F(Supervision, TouchReportsAWrapperDeadOnTwoChecksOncePerDeath) {
  psyche("dead");
  psyche("up");
  const auto fake = test::install_fake_vesk(bin_.path());
  // The fake is started with the same argument shape start_live gives a wrapper, so it can pass as
  // a healthy wrapper for "up".
  auto pid = subprocess::spawn_detached_no_inherit(fake, {"_psyche-wrapper", "up", "1", "0", "n"}, {});
  ASSERT_TRUE(pid);
  // Only "up" gets a pid file; "dead" has none, so its wrapper is never healthy.
  test::write_text_file(veskery::wrapper_pid_file("up"), std::to_string(*pid) + "\n");
  ASSERT_TRUE(test::eventually([&] { return live::start::healthy_wrapper_pid("up").has_value(); }));

  touch_loop::MissCounts misses;
  // The first miss is only counted in misses. "dead-psyche" is reported on the second consecutive
  // call.
  EXPECT_TRUE(touch_loop::check_psyches(misses).empty());
  EXPECT_EQ(touch_loop::check_psyches(misses), std::vector<std::string>{"dead-psyche"});
  EXPECT_TRUE(touch_loop::check_psyches(misses).empty());  // reported once

  test::end_detached(*pid);
  // Once "up"'s wrapper ends, it takes two more checks to report it. "dead-psyche", already
  // reported, does not come back.
  EXPECT_TRUE(touch_loop::check_psyches(misses).empty());
  EXPECT_EQ(touch_loop::check_psyches(misses), std::vector<std::string>{"up-psyche"});
}

TEST_F(Supervision, SpineRechecksBeforeTellingSelf) {
  psyche("tosk");
  // A report from anyone but the Spine's own Touch changes nothing.
  for (const std::string from : {"", "x-psyche", "y-touch", "tosk"}) {
    // Only a message whose sender equals the given Touch id, "x-touch", is acted on. An empty
    // sender, a Psyche, another Touch and Self itself are all refused, and nothing is spooled.
    EXPECT_FALSE(handle_report("x-spine", "x-touch", {from, "PSYCHE_DEAD: tosk-psyche"})) << from;
  }
  EXPECT_FALSE(fs::exists(veskery::spool_file_in(veskery::perch_dir("tosk"))));
  // An accepted report is spooled to "tosk" in the spine's name, with the report text at the start
  // of the body.
  EXPECT_TRUE(handle_report("x-spine", "x-touch", {"x-touch", "PSYCHE_DEAD: tosk-psyche"}));
  auto rows = spool::peek_all("tosk", veskery::veskery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "x-spine");
  EXPECT_TRUE((*rows)[0].body.starts_with("PSYCHE_DEAD: tosk-psyche"));

  fs::remove(veskery::ready_file("tosk-psyche"));  // stopped meanwhile
  // The recheck finds the Psyche's ready file gone and refuses. An id that fails extraction and a
  // body with no report are refused too.
  EXPECT_FALSE(handle_report("x-spine", "x-touch", {"x-touch", "PSYCHE_DEAD: tosk-psyche"}));
  EXPECT_FALSE(handle_report("x-spine", "x-touch", {"x-touch", "PSYCHE_DEAD: ../x-psyche"}));
  EXPECT_FALSE(handle_report("x-spine", "x-touch", {"x-touch", "hello"}));
}

}  // namespace
}  // namespace vesk::boot_spine
