// A handoff must never cost the perch its poll: polls whose successor could
// not finish their run keep their own, and a successor that dies at once
// leaves the poll listening.
#include <csignal>
#include <ostream>

#include "poll_handoff_fixture.hpp"

namespace vesk::test {
namespace {

// One-shot and pulse-interval polls end on their own. So even with a successor installed before
// they start, the fake successor must never be run, and run_count stays 0.
TEST_F(PollHandoff, OneShotAndPulsedPollsNeverHandOff) {
  install_successor();
  auto once = spawn({"poll", "me", "--once"});
  // The message is sent only once the registry row names this child, so it reaches the listening
  // poll.
  ASSERT_TRUE(eventually([&] { return registered_pid("me") == static_cast<uint32_t>(once->pid()); }))
      << once->err();
  ASSERT_EQ(send("me", "you", "hello").code, 0);
  EXPECT_EQ(once->wait(10s), 0) << once->err();
  EXPECT_NE(once->read_rest(1s).find("hello"), std::string::npos);

  auto pulsed = run_vesk({"poll", "me", "--pulse-interval", "1"}, env, {}, 10s, work);
  EXPECT_EQ(pulsed.code, 0) << pulsed.err;
  // The pulsed poll's output starts with its trigger line, showing that it ran its pulse instead
  // of handing over.
  EXPECT_EQ(pulsed.out.rfind("PULSE_TRIGGER (", 0), 0u) << pulsed.out;
  EXPECT_EQ(run_count(), 0u) << recorded();
}

// A ring registers under the asker's id to wait for the reply. With a successor installed it must
// still exit 0 after printing that reply, without starting the successor.
TEST_F(PollHandoff, RingEndsAfterItsReplyWithASuccessorInstalled) {
  install_successor();
  auto ring = spawn({"ring", "target", "asker"});
  ring->write_stdin("question");
  ring->close_stdin();
  // The wait also ends if the ring exits early, so its standard error shows up in the failure
  // instead of a bare timeout.
  ASSERT_TRUE(eventually([&] { return registered_pid("asker").has_value() || !ring->running(); }))
      << ring->err();
  ASSERT_EQ(send("asker", "target", "answer").code, 0);
  EXPECT_EQ(ring->wait(10s), 0) << "ring waits for nothing after its reply: " << ring->err();
  EXPECT_NE(ring->read_rest(1s).find("answer"), std::string::npos);
  EXPECT_EQ(run_count(), 0u);
}

// Describes one way a successor ends too soon. name labels the case, exit_code reaches the fake
// successor through FAKE_VESK_EXIT, and installed_before_start puts the successor in reach before
// the poll starts rather than after it registers.
struct EarlyEnd {
  const char* name;
  const char* exit_code;
  bool installed_before_start;
};

// gtest uses this overload to print a parameter, so failure messages show only the case name.
void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

class PollEarlySuccessor : public PollHandoff, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(PollEarlySuccessor, IsAFailedHandoffAndThePollListensOn) {
  const EarlyEnd c = GetParam();
  // The variable is set before the spawn because the poll's environment is what the fake successor
  // reads its exit status from.
  env.set.emplace_back("FAKE_VESK_EXIT", c.exit_code);
  if (c.installed_before_start) install_successor();
  auto poll = spawn({"poll", "me"});
  const auto pid = static_cast<uint32_t>(poll->pid());
  if (!c.installed_before_start) {
    ASSERT_TRUE(eventually([&] { return registered_pid("me") == pid; })) << poll->err();
    install_successor();
  }
  // A run_count of 1 means the poll started the successor once. Also ending when the poll has
  // exited lets the next checks report that case instead of timing out.
  ASSERT_TRUE(eventually([&] { return run_count() == 1 || !poll->running(); }));
  EXPECT_EQ(poll->read_line(5s), "successor output");
  ASSERT_TRUE(eventually([&] { return registered_pid("me") == pid || !poll->running(); }))
      << "the poll takes its listener back: " << poll->err();
  // Whatever the successor's status was (0, 2, 139 or 1 before listening), the poll is still alive
  // afterwards.
  ASSERT_TRUE(poll->running()) << poll->err();
  // The registry row is taken back first and the record rewritten just after.
  EXPECT_TRUE(eventually([&] {
    auto rec = info("me");
    return rec && rec->pid == types::PidValue::Number(pid);
  })) << "the record names the poll again";

  // More turns, each ended by a message it prints: the failed target is not
  // tried again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send("me", "you", "still here").code, 0);
    auto line = poll->read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("still here"), std::string::npos) << *line;
  }
  // After three more printed messages, the successor has still been started only once.
  EXPECT_EQ(run_count(), 1u);
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(10s), 0);
  const std::string err = poll->err();
  EXPECT_NE(err.find("handoff to"), std::string::npos) << err;
  // The failed handoff is reported once: the first and last positions of "handoff to" in standard
  // error coincide.
  EXPECT_EQ(err.find("handoff to"), err.rfind("handoff to")) << "one line: " << err;
}

// Each case's name field becomes its test-name suffix, for example
// Cases/PollEarlySuccessor.IsAFailedHandoffAndThePollListensOn/exit0.
INSTANTIATE_TEST_SUITE_P(Cases, PollEarlySuccessor,
                         ::testing::Values(EarlyEnd{"exit0", "0", false}, EarlyEnd{"exit2", "2", false},
                                           EarlyEnd{"crash", "139", false},
                                           EarlyEnd{"before_listening", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test
