#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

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
      R"(<EVENT type="INIT_SIGNOFF" timestamp="c">C</EVENT>)",  // not a type the poll passes on
  };
  for (const auto& b : bodies) ASSERT_TRUE(spool::spool_message(psyche, "velmo", b, veskery::veskery_dir()));

  drain_stale_init_signoffs(psyche, log);
  EXPECT_EQ(undelivered(psyche), (std::vector<std::string>{bodies[0], bodies[2], bodies[4], bodies[5]}));
  EXPECT_NE(test::read_text_file(log).find("discarded 2 stale INIT_SIGNOFF(s) from spool for velmo-psyche"),
            std::string::npos);

  std::filesystem::remove(log);
  drain_stale_init_signoffs(psyche, log);  // nothing left to retire: silent
  EXPECT_FALSE(std::filesystem::exists(log));
  drain_stale_init_signoffs("empty-psyche", log);
  EXPECT_TRUE(undelivered("empty-psyche").empty());
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The drain and the wait for a signoff read each row as the wrapper would
// see it from its poll: a message that only quotes the envelope, in whole or
// across lines, is printed inside a msg envelope and stays.
TEST(WrapperLifecycle, OnlyRowsTheWrapperReadsAsASignoffCount) {
  test::ScopedHome home;
  const std::string psyche = "velmo-psyche";
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  const std::vector<std::string> quoting = {
      "look at this: " + signoff,
      signoff + " <- that is what it sends",
      signoff + "\nsecond line",
  };
  for (const auto& b : quoting) ASSERT_TRUE(spool::spool_message(psyche, "bob", b, veskery::veskery_dir()));
  EXPECT_FALSE(signoff_waiting(psyche));
  drain_stale_init_signoffs(psyche, veskery::veskery_dir() / "drain.log");
  EXPECT_EQ(undelivered(psyche), quoting);

  const std::string drop = R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/velmo-signoff.md" from="velmo"></EVENT>)";
  ASSERT_TRUE(spool::spool_message(psyche, "velmo", drop, veskery::veskery_dir()));
  EXPECT_TRUE(signoff_waiting(psyche));
  ASSERT_TRUE(spool::spool_message(psyche, "", signoff, veskery::veskery_dir()));  // not from Self: a message
  ASSERT_TRUE(spool::spool_message(psyche, "velmo", signoff, veskery::veskery_dir()));
  EXPECT_TRUE(signoff_waiting(psyche));
  drain_stale_init_signoffs(psyche, veskery::veskery_dir() / "drain.log");
  EXPECT_EQ(undelivered(psyche).size(), quoting.size() + 2);  // Self's envelope went; the drop's announcement stays
}

// The start's search reads the spool a bounded batch at a time: a signoff
// behind a backlog larger than one batch is found, and the messages stay.
TEST(WrapperLifecycle, ASignoffBehindALongBacklogIsFound) {
  test::ScopedHome home;
  const std::string psyche = "velmo-psyche";
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  std::vector<std::string> backlog;
  for (int i = 0; i < 250; ++i) backlog.push_back("message " + std::to_string(i));
  ASSERT_TRUE(spool::spool_messages(psyche, "bob", backlog, veskery::veskery_dir()));
  EXPECT_FALSE(signoff_waiting(psyche));
  ASSERT_TRUE(spool::spool_message(psyche, "velmo", signoff, veskery::veskery_dir()));
  EXPECT_TRUE(signoff_waiting(psyche));
  drain_stale_init_signoffs(psyche, veskery::veskery_dir() / "drain.log");
  EXPECT_FALSE(signoff_waiting(psyche));
  EXPECT_EQ(undelivered(psyche), backlog);
}

TEST(WrapperLifecycle, LogIsSetAsideWholeAtItsBound) {
  test::ScopedHome home;
  const fs::path log = home.path() / "wrapper.log";
  const std::string old(LOG_ROTATE_BYTES - 1, 'x');
  test::write_text_file(log, old);
  log_line(log, "still fits");  // the bound is checked before a line is written
  EXPECT_FALSE(std::filesystem::exists(veskery::rotated_log_file(log)));
  log_line(log, "first of the new part");
  EXPECT_EQ(std::filesystem::file_size(veskery::rotated_log_file(log)), LOG_ROTATE_BYTES - 1 + 22);
  EXPECT_TRUE(std::regex_match(test::read_text_file(log), std::regex(R"(\[\d\d:\d\d:\d\d\] first of the new part\n)")));

  // One old part is kept: the next rotation replaces it.
  test::write_text_file(log, std::string(LOG_ROTATE_BYTES, 'y'));
  log_line(log, "again");
  EXPECT_EQ(test::read_text_file(veskery::rotated_log_file(log)), std::string(LOG_ROTATE_BYTES, 'y'));
}

TEST(WrapperLifecycle, StopSignalWakesAPauseAndStaysSeen) {
  const int fd = install_stop_signal();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(install_stop_signal(), fd);  // once per process
  EXPECT_FALSE(stop_requested(fd));
  EXPECT_FALSE(pause_unless_stopped(fd, std::chrono::milliseconds(20)));
  EXPECT_FALSE(pause_unless_stopped(-1, std::chrono::milliseconds(20)));
  const auto start = SteadyClock::now();
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_TRUE(pause_unless_stopped(fd, seconds(30)));
  later.join();
  EXPECT_LT(SteadyClock::now() - start, seconds(10));
  EXPECT_TRUE(stop_requested(fd));
}

// A successor waits for the run lock while its predecessor lives, gives up
// at its bound or at a stop, and has it once the predecessor is gone.
TEST(WrapperLifecycle, TheRunLockWaitsForTheWrapperBefore) {
  test::ScopedHome home;
  ASSERT_EQ(veskery::create_private_dirs(veskery::perch_dir("velmo-psyche")), 0);
  auto predecessor = file_lock::FileLock::try_acquire(veskery::wrapper_run_lock_file("velmo-psyche"));
  ASSERT_TRUE(predecessor && *predecessor);
  auto refused = hold_run_lock("velmo-psyche", -1, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("another wrapper of velmo-psyche still holds"), std::string::npos);

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  auto stopped = hold_run_lock("velmo-psyche", stop[0], seconds(30));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("a stop came"), std::string::npos);
  ::close(stop[0]);
  ::close(stop[1]);

  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    predecessor->reset();
  });
  EXPECT_TRUE(hold_run_lock("velmo-psyche", -1, seconds(10)));
  ends.join();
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
