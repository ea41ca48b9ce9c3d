// The two roads of a message (loopback TCP and the spool) end in the same
// event line, with escaping and envelopes handled alike.
#include <csignal>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class PollRoads : public PollE2E {};

TEST_F(PollRoads, SpoolAndTcpPrintTheSameLine) {
  struct Case {
    const char* name;
    std::string from;
    std::string body;
    std::string line;
  };
  const std::string signoff = "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>";
  const Case cases[] = {
      {"plain", "alice", "hello", "<EVENT type=\"msg\" from=\"alice\">hello</EVENT>"},
      {"escaped", "alice", "a<b> & \"c\"\nnext line </EVENT>",
       "<EVENT type=\"msg\" from=\"alice\">a&lt;b&gt; &amp; &quot;c&quot;<br>next line &lt;/EVENT&gt;</EVENT>"},
      // Only a sender allowed to send the type to the perch has it passed on.
      {"anonymous envelope", "", signoff,
       "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;init_signoff&quot; timestamp=&quot;t&quot;&gt;Signoff "
       "initiated by Self&lt;/EVENT&gt;</EVENT>"},
      {"own msg envelope", "alice", "<EVENT type=\"msg\" from=\"alice\">again</EVENT>",
       "<EVENT type=\"msg\" from=\"alice\">again</EVENT>"},
      {"anonymous text", "", "hi there", "<EVENT type=\"msg\" from=\"\">hi there</EVENT>"},
  };
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);

  // Spool road: nobody listens while the messages are sent.
  for (const auto& c : cases) ASSERT_EQ(send("inbox", c.from, c.body).code, 0) << c.name;
  EXPECT_EQ(pending("inbox"), 5);
  auto poll = start_poll({"poll", "inbox"});
  for (const auto& c : cases) EXPECT_EQ(poll->read_line(5s), c.line) << "spool road: " << c.name;
  EXPECT_TRUE(eventually([&] { return pending("inbox") == 0; })) << "printed rows are marked delivered";

  // TCP road: the same messages while the poll listens.
  for (const auto& c : cases) {
    ASSERT_EQ(send("inbox", c.from, c.body).code, 0) << c.name;
    EXPECT_EQ(poll->read_line(5s), c.line) << "tcp road: " << c.name;
  }
  EXPECT_EQ(pending("inbox"), 0) << "nothing went through the spool";
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(5s), 0);
  EXPECT_EQ(poll->read_rest(1s), "") << "nothing printed twice";
}

TEST_F(PollRoads, DeferredMessagesArePrintedToo) {
  ASSERT_EQ(vesk({"send", "inbox", "bob", "--deferred"}, "later").code, 0);
  auto poll = spawn({"poll", "inbox", "--once"});
  EXPECT_EQ(poll->read_line(5s), "<EVENT type=\"msg\" from=\"bob\">later</EVENT>");
  EXPECT_EQ(poll->wait(5s), 0);
}

TEST_F(PollRoads, PollRecordsItsPidAndKeepsTheRecord) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto before = info("inbox");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pid, types::PidValue::Text("BUSY"));
  auto poll = start_poll({"poll", "inbox"});
  const auto own = types::PidValue::Number(static_cast<uint32_t>(poll->pid()));
  // The record follows the registration by a moment.
  EXPECT_TRUE(eventually([&] { return info("inbox") && info("inbox")->pid == own; }));
  auto during = info("inbox");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->session_id, before->session_id);
  EXPECT_EQ(during->started, before->started);
  EXPECT_EQ(during->state, before->state);
}

// A message whose line cannot be written is not lost: a spooled one stays
// pending, a received frame goes back to the spool, and the poll ends.
TEST_F(PollRoads, FailedOutputLeavesTheMessagePending) {
  ASSERT_EQ(send("inbox", "bob", "spooled").code, 0);
  const std::string poll_to_full = std::string("exec '") + VESK_BINARY + "' poll inbox >/dev/full";
  auto spooled = run("/bin/sh", {"-c", poll_to_full}, env, {}, 10s, work);
  EXPECT_EQ(spooled.code, 1) << spooled.err;
  EXPECT_EQ(pending("inbox"), 1);

  auto drained = vesk({"poll", "inbox", "--once"}, {}, 10s);
  ASSERT_EQ(drained.out, "<EVENT type=\"msg\" from=\"bob\">spooled</EVENT>\n");
  ASSERT_EQ(pending("inbox"), 0);

  Child poll("/bin/sh", {"-c", poll_to_full}, env, work);
  ASSERT_TRUE(eventually([&] { return registered_pid("inbox").has_value(); }));
  ASSERT_EQ(send("inbox", "bob", "over tcp").code, 0);
  EXPECT_EQ(poll.wait(10s), 1);
  EXPECT_EQ(pending("inbox"), 1) << "the frame went back to the spool";
  EXPECT_EQ(vesk({"poll", "inbox", "--once"}, {}, 10s).out, "<EVENT type=\"msg\" from=\"bob\">over tcp</EVENT>\n");
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A running stream poll finds messages that reach its spool without a TCP
// wake (deferred sends) quickly, even when they come faster than file times
// tick: the poll must not wait for its rare full read of the spool.
TEST_F(PollRoads, DeferredSendsToARunningPollArrivePromptly) {
  auto poll = start_poll({"poll", "inbox"});
  constexpr int kCount = 12;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(vesk({"send", "inbox", "bob", "--deferred"}, "d" + std::to_string(i)).code, 0);
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(poll->read_line(3s), "<EVENT type=\"msg\" from=\"bob\">d" + std::to_string(i) + "</EVENT>");
  }
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(5s), 0);
}

}  // namespace
}  // namespace vesk::test
