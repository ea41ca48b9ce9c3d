// A poll that finds a newer installed executable hands its perch over: to the
// Psyche wrapper when it runs under one, else by running the successor itself.
#include <csignal>

#include "poll_handoff_fixture.hpp"

namespace vesk::test {
namespace {

TEST_F(PollHandoff, UnderTheWrapperTheRunningPollDefersWithExitTwo) {
  // The perch is set up before the poll, so its record exists to be compared after the deferral.
  ASSERT_EQ(vesk({"setup", "tosk-psyche"}).code, 0);
  ChildEnv wrapped = env;
  wrapped.set.emplace_back("VESK_UNDER_WRAPPER", "1");
  auto poll = start_poll({"poll", "tosk-psyche", "listen", "--psyche", "--pulse-interval", "30", "--once"}, &wrapped);
  const auto pid = static_cast<uint32_t>(poll->pid());
  // The successor is installed only after start_poll has seen the poll registered, so this case
  // covers a poll already listening. The next test covers one that finds the successor before
  // listening.
  install_successor();
  EXPECT_EQ(poll->wait(10s), 2);
  EXPECT_EQ(poll->read_rest(1s), "") << "empty standard output";
  EXPECT_NE(poll->err().find("HANDOFF_DEFER:tosk-psyche"), std::string::npos) << poll->err();
  EXPECT_EQ(recorded(), "<not run>") << "the wrapper performs the handoff, not the poll";
  EXPECT_EQ(registered_pid("tosk-psyche"), pid) << "the registry row is left to the wrapper";
  auto rec = info("tosk-psyche");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, types::PidValue::Number(pid)) << "info.json is left as it was";
}

// With the successor already installed, a wrapped poll defers at once with exit 2 and empty
// standard output, before it ever listens.
TEST_F(PollHandoff, UnderTheWrapperAPendingHandoffDefersBeforeListening) {
  install_successor();
  ChildEnv wrapped = env;
  wrapped.set.emplace_back("VESK_UNDER_WRAPPER", "1");
  auto run = run_vesk({"poll", "tosk-psyche", "listen", "--psyche", "--once"}, wrapped, {}, 10s, work);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("HANDOFF_DEFER:tosk-psyche"), std::string::npos) << run.err;
}

TEST_F(PollHandoff, WithoutTheWrapperTheSuccessorRunsWithTheRewrittenArguments) {
  // The successor's exit status 5 comes back as the poll's own status, showing that the poll ran
  // the successor, waited for it and passed its status on.
  env.set.emplace_back("FAKE_VESK_EXIT", "5");
  env.set.emplace_back("FAKE_VESK_SLEEP", "2.5");  // long enough to count as taking over
  auto poll = start_poll({"poll", "me", "listen", "--setup", "--live", "--timeout", "200",
                          "--session-id", "abc"});
  const auto pid = static_cast<uint32_t>(poll->pid());
  install_successor();
  EXPECT_EQ(poll->wait(10s), 5) << "the successor's status: " << poll->err();
  EXPECT_EQ(poll->read_rest(1s), "successor output\n") << "the successor writes to the same stream";
  // Compared with the poll's own arguments, the successor gets poll, me, listen and --live, but
  // not --setup, --timeout 200 or --session-id abc. The handoff_child:1 line shows it was marked
  // as a handoff child.
  EXPECT_EQ(recorded(), "arg:poll\narg:me\narg:listen\narg:--live\nhandoff_child:1\n");
  // The row still holds the old poll's pid, left as it was for the successor to take over.
  EXPECT_EQ(registered_pid("me"), pid) << "the disarmed listener left the row for the successor";
  auto rec = info("me");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->pid.is_number()) << "no BUSY written over the successor's record";
}

// VESK_HANDOFF_CHILD=1 marks a poll started by a handoff. Even with a successor installed, such a
// poll runs its pulse and never starts the successor, so handoffs cannot chain.
TEST_F(PollHandoff, AHandoffChildNeverHandsOverAgain) {
  install_successor();
  ChildEnv child_env = env;
  child_env.set.emplace_back("VESK_HANDOFF_CHILD", "1");
  auto run = run_vesk({"poll", "me", "--pulse-interval", "1"}, child_env, {}, 10s, work);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("PULSE_TRIGGER (", 0), 0u) << run.out;
  EXPECT_EQ(recorded(), "<not run>");
}

}  // namespace
}  // namespace vesk::test
