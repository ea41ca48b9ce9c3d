// A poll's life: bursts from many senders, stop signals, a killed poll's
// leftovers, one-shot runs, pulses, alarms and drop files.
#include <csignal>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/veskery.hpp"
#include "poll_fixture.hpp"
#include "road/envelope.hpp"

namespace vesk::test {
namespace {

class PollLifecycle : public PollE2E {};

// Four senders send eight messages each, at the same time, while the poll is starting. All 32
// messages must be printed once each, in each sender's own order.
TEST_F(PollLifecycle, BurstFromSeveralSendersArrivesOnceAndInEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 8;
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  std::vector<std::thread> senders;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> failures(kSenders, 0);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kEach; ++m) {
        if (send("inbox", fmt::format("s{}", s), fmt::format("{}", m)).code != 0) ++failures[s];
      }
    });
  }
  // The poll starts while the burst is under way: both roads are in use.
  std::this_thread::sleep_for(100ms);
  // spawn does not wait for registration, so the senders keep overlapping the poll's start.
  auto poll = spawn({"poll", "inbox"});
  std::map<std::string, std::vector<int>> seen;
  // The sender id (s0 to s3) and the numeric body are captured so that each sender's sequence can
  // be rebuilt.
  const std::regex line_re(R"re(<EVENT type="msg" from="(s\d)">(\d+)</EVENT>)re");
  for (int i = 0; i < kSenders * kEach; ++i) {
    auto line = poll->read_line(10s);
    ASSERT_TRUE(line) << "only " << i << " lines; stderr: " << poll->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, line_re)) << *line;
    // Lines are grouped by sender: messages from different senders may interleave freely, and only
    // each sender's own order is checked.
    seen[m[1]].push_back(std::stoi(m[2]));
  }
  // The threads are joined only after all 32 lines are read, so the failure counts are final
  // before they are checked.
  for (auto& t : senders) t.join();
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_EQ(failures[s], 0);
    std::vector<int> want(kEach);
    for (int m = 0; m < kEach; ++m) want[m] = m;
    EXPECT_EQ(seen[fmt::format("s{}", s)], want) << "sender s" << s;
  }
  // A message sent after all of them bounds what the poll could print twice.
  ASSERT_EQ(send("inbox", "z", "after all").code, 0);
  auto last = poll->read_line(10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "<EVENT type=\"msg\" from=\"z\">after all</EVENT>") << "a message printed twice";
  // Nothing is left pending in the spool, so every spooled message in the burst was also marked
  // once printed.
  EXPECT_EQ(pending("inbox"), 0);
}

// Each of SIGTERM, SIGINT and SIGHUP must end a poll that has a very long timeout, with exit 0.
// The poll must remove its registry row and leave the record's pid as BUSY.
TEST_F(PollLifecycle, StopSignalsReleaseTheListener) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // setup runs on every pass, so each signal gets a fresh listener on the same perch after the
    // previous poll released it.
    ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
    auto poll = start_poll({"poll", "inbox", "--timeout", "100000"});
    const auto started = std::chrono::steady_clock::now();
    poll->signal(sig);
    EXPECT_EQ(poll->wait(5s), 0) << poll->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "ends at once, not after the 10 s slice";
    EXPECT_FALSE(registered_pid("inbox")) << "registry row removed";
    auto record = info("inbox");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, types::PidValue::Text("BUSY"));
  }
}

// SIGKILL gives the poll no chance to clean up, so its row remains. The next send finds the row's
// process gone, removes the row and spools the message instead.
TEST_F(PollLifecycle, KilledPollsStaleRowIsCleanedByTheNextSender) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto poll = start_poll({"poll", "inbox"});
  const auto pid = static_cast<uint32_t>(poll->pid());
  poll->signal(SIGKILL);
  // Reaping the killed child keeps its pid from lingering as a zombie process when the sender
  // looks at it.
  poll->wait(5s);
  EXPECT_EQ(registered_pid("inbox"), pid) << "a killed poll leaves its row";
  ASSERT_EQ(send("inbox", "bob", "are you there").code, 0);
  EXPECT_FALSE(registered_pid("inbox")) << "the sender removed the dead row";
  EXPECT_EQ(pending("inbox"), 1) << "and spooled the message";
}

// Two concurrent senders meet a --once poll: exactly one message is printed and the other is
// spooled. A second --once run then prints the other, and set membership allows either order.
TEST_F(PollLifecycle, OnceWithTwoSendersPrintsOneAndKeepsTheOther) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto poll = start_poll({"poll", "inbox", "--once"});
  std::thread a([&] { send("inbox", "a", "from a"); });
  std::thread b([&] { send("inbox", "b", "from b"); });
  auto first = poll->read_line(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(poll->wait(5s), 0);
  EXPECT_EQ(poll->read_rest(1s), "") << "exactly one line";
  a.join();
  b.join();
  EXPECT_EQ(pending("inbox"), 1) << "the other message waits in the spool";
  auto next = vesk({"poll", "inbox", "--once"}, {}, 10s);
  EXPECT_EQ(next.code, 0);
  const std::set<std::string> both{"<EVENT type=\"msg\" from=\"a\">from a</EVENT>\n",
                                   "<EVENT type=\"msg\" from=\"b\">from b</EVENT>\n"};
  // read_line strips the newline, so it is added back to compare with the raw output of the second
  // run.
  EXPECT_TRUE(both.count(*first + "\n"));
  EXPECT_TRUE(both.count(next.out));
  // The two runs printed different messages, so neither message was lost nor printed twice.
  EXPECT_NE(*first + "\n", next.out);
  EXPECT_EQ(pending("inbox"), 0);
}

// With no messages, a 1-second pulse interval makes the poll print one PULSE_TRIGGER line with a
// UTC timestamp and exit. The 900 ms floor shows that it really waited out the interval.
TEST_F(PollLifecycle, PulseIntervalPrintsATriggerAndEnds) {
  const auto started = std::chrono::steady_clock::now();
  auto run = vesk({"poll", "inbox", "--pulse-interval", "1"}, {}, 10s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"re(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)re")))
      << run.out;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 9s);
}

// 18446744073709551615 is the largest unsigned 64-bit value. As both interval and timeout it must
// not wrap into a short or negative wait, and --once still prints the spooled message.
TEST_F(PollLifecycle, HugePulseIntervalAndTimeoutDoNotOverflow) {
  // The message is sent while no poll is running, so it waits in the spool for the one-shot poll.
  ASSERT_EQ(send("inbox", "bob", "x").code, 0);
  auto run = vesk({"poll", "inbox", "--once", "--pulse-interval", "18446744073709551615", "--timeout",
                   "18446744073709551615"},
                  {}, 10s);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "<EVENT type=\"msg\" from=\"bob\">x</EVENT>\n");
}

// An alarm due at +0m is fired by the perch's own poll as a message from the perch itself. The
// text carries target and fired times, with the words after the time joined as its message.
TEST_F(PollLifecycle, DueAlarmIsPrintedByItsPerchsPoll) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto scheduled = vesk({"new-alarm", "inbox", "+0m", "stand", "up"});
  ASSERT_EQ(scheduled.code, 0) << scheduled.err;
  auto poll = spawn({"poll", "inbox", "--once"});
  auto line = poll->read_line(10s);
  ASSERT_TRUE(line) << poll->err();
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"re(<EVENT type="msg" from="inbox">TIMED PULSE \(target=.*; fired=.*\): stand up</EVENT>)re")))
      << *line;
  EXPECT_EQ(poll->wait(5s), 0);
}

TEST_F(PollLifecycle, DropFileIsAnnouncedOnceToThePsyche) {
  // The poll sets up its perch as live, which the record's state confirms before the drop file is
  // made.
  auto poll = start_poll({"poll", "me", "--setup", "--live"});
  auto record = info("me");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, types::PerchState::Live);
  // The drop file lives under the children's working directory, in .claude, named from the perch
  // id and "commune".
  const fs::path drop = work / ".claude" / "me-commune.md";
  // Renamed into place: a file the poll saw empty and then full would rightly
  // be announced twice, as changed.
  test::write_text_file(drop.string() + ".tmp", "note for psyche");
  fs::rename(drop.string() + ".tmp", drop);
  // The announcement goes to the me-psyche perch's spool, not to this poll's stream.
  ASSERT_TRUE(eventually([&] { return pending("me-psyche") == 1; }, 10s));
  // Three more turns of the loop, each ended by a message it prints: the drop
  // is not announced again, and the stream holds these lines only.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send("me", "you", "turn " + std::to_string(i)).code, 0);
    auto line = poll->read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"you\">turn " + std::to_string(i) + "</EVENT>")
        << "the Self stream itself prints nothing for a drop";
  }
  EXPECT_EQ(pending("me-psyche"), 1) << "announced once, not on every turn";
  // The single announcement row comes from me. Its body equals the file-drop event composed for
  // "commune", with the canonical path written in forward slashes.
  auto rows = spool::peek_all("me-psyche", veskery());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).from_id, "me");
  EXPECT_EQ(rows->at(0).body,
            envelope::compose_file_drop_event("commune", veskery::to_forward_slash(fs::canonical(drop)), "me"));
}

}  // namespace
}  // namespace vesk::test
