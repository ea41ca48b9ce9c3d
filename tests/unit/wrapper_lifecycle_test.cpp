#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::wrapper::lifecycle {
namespace {

using std::chrono::seconds;

std::vector<std::string> undelivered(const std::string& id) {
  std::vector<std::string> bodies;
  auto rows = spool::peek_all(id, veskery::veskery_dir());
  if (rows) {
    for (const auto& r : *rows) bodies.push_back(r.body);
  }
  return bodies;
}

TEST(WrapperLifecycle, DrainRetiresEveryStaleSignoffAndNothingElse) {
  test::ScopedHome home;
  const std::string psyche = "velmo-psyche";
  const fs::path log = veskery::veskery_dir() / "drain.log";
  const std::vector<std::string> bodies = {
      R"(<EVENT type="echo_commune" from="velmo-psyche" timestamp="t" note="n">brief</EVENT>)",
      R"(<EVENT type="init_signoff" timestamp="2026-05-15T04:48:49-07:00">Signoff initiated by Self</EVENT>)",
      R"(<EVENT type="msg" from="a">mentions init_signoff in prose</EVENT>)",
      R"(<EVENT type="init_signoff" timestamp="b">B</EVENT>)",
      R"(<EVENT type="msg" from="a">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)",
      R"(<EVENT type="INIT_SIGNOFF" timestamp="c">C</EVENT>)",
  };
  for (const auto& b : bodies) ASSERT_TRUE(spool::spool_message(psyche, "velmo", b, veskery::veskery_dir()));

  drain_stale_init_signoffs(psyche, log);
  EXPECT_EQ(undelivered(psyche), (std::vector<std::string>{bodies[0], bodies[2], bodies[4]}));
  EXPECT_NE(test::read_text_file(log).find("discarded 3 stale INIT_SIGNOFF(s) from spool for velmo-psyche"),
            std::string::npos);

  std::filesystem::remove(log);
  drain_stale_init_signoffs(psyche, log);  // nothing left to retire: silent
  EXPECT_FALSE(std::filesystem::exists(log));
  drain_stale_init_signoffs("empty-psyche", log);
  EXPECT_TRUE(undelivered("empty-psyche").empty());
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(WrapperLifecycle, LogAppendsStampedLinesAndNeverCreatesDirectories) {
  test::ScopedHome home;
  const fs::path log = home.path() / "w.log";
  log_line(log, "one");
  log_line(log, "two");
  EXPECT_TRUE(std::regex_match(test::read_text_file(log),
                               std::regex(R"(\[\d\d:\d\d:\d\d\] one\n\[\d\d:\d\d:\d\d\] two\n)")));
  log_line(home.path() / "missing" / "w.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

TEST(WrapperLifecycle, EpochConversionsRoundTrip) {
  const auto now = SteadyClock::now();
  auto near = [](SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::abs(a - b) <= seconds(2);
  };
  EXPECT_TRUE(near(epoch_to_instant(9999999999), now));
  EXPECT_TRUE(near(epoch_to_instant(instant_to_epoch(now)), now));
  const auto earlier = now - seconds(30);
  EXPECT_TRUE(near(epoch_to_instant(instant_to_epoch(earlier)), earlier));
  EXPECT_TRUE(near(epoch_to_instant(0), SteadyClock::now()));  // older than the clock: now
}

}  // namespace
}  // namespace vesk::wrapper::lifecycle
