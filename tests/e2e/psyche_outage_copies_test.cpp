// A message tried again after an outage longer than the CLI's own retries,
// on the real executable with the fake CLI first on PATH. The CLI keeps a
// failed prompt in its session and sends it with the next one, so each try
// that sent the message again would add a copy to the request that is
// finally answered, and the model would answer each: whether the wrapper
// that runs the next try is the one that failed or its handoff successor,
// and whatever the wrapper sent beside the message. The fake keeps failed
// prompts as docs/host.md says the real CLI does, and answers every copy.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view MESSAGE = "ask:m1</EVENT>";

size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A call's standard input, and the request it made (its input after what
// failed runs left in the session).
std::string stdin_of(const std::string& call) {
  const size_t at = call.find("\n--- stdin\n");
  if (at == std::string::npos) return {};
  const size_t from = at + 11;
  return call.substr(from, call.find("\n--- request\n", from) - from);
}

std::string request_of(const std::string& call) {
  // A run that compacted the session first records the request it made after.
  const size_t at = call.rfind("\n--- request\n");
  return at == std::string::npos ? stdin_of(call) : call.substr(at + 13);
}

class PsycheOutageCopiesE2e : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    install_fake_cli(false, "selfs-session");
    add_git_identity();
    env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
    env_.set.push_back({"FAKE_HOST_SECONDS", "150"});
  }

  void TearDown() override {
    end_recorded_calls();
    LiveAgentE2e::TearDown();
  }

  std::unique_ptr<test::Child> start(const std::string& period) {
    return std::make_unique<test::Child>((bin_ / "claude").string(),
                                         std::vector<std::string>{"claude-host", VESK_BINARY, "live", "start", "velmo",
                                                                  "--period", period},
                                         env_, project_);
  }

  bool session_started() const {
    for (const auto& c : calls()) {
      if (c.find("\narg:--session-id\n") != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> answers_to(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& row : inbox(id)) {
      if (row.from_id == "velmo-psyche") out.push_back(row.body);
    }
    return out;
  }

  size_t logged(const std::string& needle) const { return count_of(log(), needle); }

  size_t starts() const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find("\narg:--session-id\n") != std::string::npos;
    return n;
  }

  // The calls whose input was the message itself, and the last call whose
  // request held it (the one answered).
  size_t calls_sending_it(std::string_view message = MESSAGE) const {
    size_t n = 0;
    for (const auto& c : calls()) n += stdin_of(c).find(message) != std::string::npos;
    return n;
  }

  std::string answering_request(std::string_view message = MESSAGE) const {
    std::string last;
    for (const auto& c : calls()) {
      if (request_of(c).find(message) != std::string::npos) last = request_of(c);
    }
    return last;
  }
};

struct Outage {
  const char* name;
  const char* fail;    // the fake's failure while the outage lasts
  const char* period;  // the pulse period: "2" has pulses fail meanwhile too
};

void PrintTo(const Outage& outage, std::ostream* os) { *os << outage.name; }

class OutageKinds : public PsycheOutageCopiesE2e, public ::testing::WithParamInterface<Outage> {};

// An outage over several tries (the CLI's line for each kind, as it prints
// it after its own retries), then the API is back: the request answered holds
// the message once, and its sender gets one REPLY.
TEST_P(OutageKinds, TheAnsweringRequestHoldsTheMessageOnceAndItsSenderGetsOneReply) {
  auto host = start(GetParam().period);
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "fail", GetParam().fail);
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") >= 4; }, 60s)) << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it

  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(count_of(answering_request(), MESSAGE), 1u) << answering_request();
  EXPECT_EQ(calls_sending_it(), 1u) << log();
  EXPECT_GE(logged("asking for its answer"), 3u) << log();
  host->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutageKinds,
                         ::testing::Values(Outage{"overloaded", "529", "60"}, Outage{"server_error", "500", "60"},
                                           Outage{"no_answer_in_time", "timeout", "60"},
                                           Outage{"pulses_fail_too", "529", "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The CLI fails before it writes the prompt (nothing of the message reaches
// the session): each try sends the message, and the one answered holds it
// once.
TEST_F(PsycheOutageCopiesE2e, AMessageTheCliDidNotKeepIsSentAgain) {
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "unkept", "");
  test::write_text_file(fake_dir_ / "fail", "529");
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") >= 3; }, 60s)) << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();

  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(count_of(answering_request(), MESSAGE), 1u) << answering_request();
  EXPECT_GE(calls_sending_it(), 4u) << log();
  EXPECT_EQ(logged("asking for its answer"), 0u) << log();
  host->signal(SIGKILL);
}

// The first try fails before the CLI writes the message, a later one after:
// the message is sent until the session holds it, then no more.
TEST_F(PsycheOutageCopiesE2e, AMessageIsSentUntilTheSessionKeepsIt) {
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "unkept", "");
  test::write_text_file(fake_dir_ / "fail", "529");
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") >= 1; }, 60s)) << log();
  fs::remove(fake_dir_ / "unkept");
  ASSERT_TRUE(test::eventually([&] { return logged("asking for its answer") >= 2; }, 60s)) << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();

  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(count_of(answering_request(), MESSAGE), 1u) << answering_request();
  EXPECT_GE(calls_sending_it(), 2u) << log();
  EXPECT_EQ(logged("the CLI kept the message"), 1u) << log();
  host->signal(SIGKILL);
}

// A newer version takes the Psyche over during an outage, with three asks
// waiting: the first was tried, and the session holds it. The successor runs
// the next tries on that session and asks for its answer: each ask reaches
// the model once, and each sender gets one REPLY.
TEST_F(PsycheOutageCopiesE2e, AHandoffDuringAnOutageLeavesEachOfThreeAsksOnceAtTheModel) {
  const std::vector<std::pair<std::string, std::string>> asks = {{"bob", "m1"}, {"carol", "m2"}, {"erin", "m3"}};
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "fail", "529");
  for (const auto& [from, ask] : asks) ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", from}, env_, "ask:" + ask).code, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("the CLI kept the message") >= 1; }, 60s)) << log();
  install_successor(launcher());
  ASSERT_TRUE(test::eventually([&] { return logged("HANDOFF: taking the Psyche over") >= 1; }, 60s)) << log();
  // The successor's own tries fail too, on the session that holds the message.
  const auto successor_asked = [&] {
    const std::string text = log();
    const size_t took = text.find("HANDOFF: taking the Psyche over");
    return took != std::string::npos && text.find("asking for its answer", took) != std::string::npos &&
           text.find("session turn failed", text.find("asking for its answer", took)) != std::string::npos;
  };
  ASSERT_TRUE(test::eventually(successor_asked, 60s)) << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually(
      [&] { return !answers_to("bob").empty() && !answers_to("carol").empty() && !answers_to("erin").empty(); }, 90s))
      << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it

  for (const auto& [from, ask] : asks) {
    SCOPED_TRACE(ask);
    EXPECT_EQ(answers_to(from), std::vector<std::string>{"answer:" + ask});
    EXPECT_EQ(calls_sending_it("ask:" + ask), 1u) << log();
    EXPECT_EQ(count_of(answering_request("ask:" + ask), "ask:" + ask), 1u) << answering_request("ask:" + ask);
  }
  EXPECT_EQ(logged("the CLI kept the message"), 1u) << log();
  host->signal(SIGKILL);
}

// Self has an alarm of 300,000 quotes, which the wrapper sends beside the
// message at every try (the CLI's row of the prompt is over a megabyte
// then, a quote a byte written in four): the session that kept the message
// is still seen to hold it, the ask reaches the model once, and its sender
// gets one REPLY.
TEST_F(PsycheOutageCopiesE2e, AnAlarmOfThreeHundredThousandQuotesBesideTheMessageLeavesItOnceAtTheModel) {
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const fs::path body = dir_.path() / "alarm.txt";
  test::write_text_file(body, std::string(300000, '"'));
  const auto alarm = test::run_vesk({"new-alarm", "velmo", "+30m", "--message-file", body.string()}, env_);
  ASSERT_EQ(alarm.code, 0) << alarm.err;
  test::write_text_file(fake_dir_ / "fail", "529");
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") >= 3; }, 90s)) << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 90s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();

  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(calls_sending_it(), 1u) << log();
  EXPECT_EQ(count_of(answering_request(), MESSAGE), 1u);
  EXPECT_EQ(logged("the CLI kept the message"), 1u) << log();
  EXPECT_GE(logged("asking for its answer"), 2u) << log();
  std::string quoted;  // the alarm as the passive context quotes it
  for (int i = 0; i < 1000; ++i) quoted += "\\\"";
  size_t beside = 0;  // it went with each try
  for (const auto& c : calls()) beside += stdin_of(c).find(quoted) != std::string::npos;
  EXPECT_GE(beside, 3u);
  host->signal(SIGKILL);
}

// The session nears its window during an outage, and the API is back while
// the CLI compacts it before the try that asks for the kept ask's answer: the
// request answered holds the summary (which names nothing of the ask) and
// the note, and its response has no REPLY. That is no answer: the next try
// sends the ask whole on the same session, and its sender gets one REPLY.
TEST_F(PsycheOutageCopiesE2e, AnAskTheModelMetOnlyInASummaryIsSentWholeAtTheNextTry) {
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "fail", "529");
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  // Between two tries (the next one 8 s away), the API comes back.
  ASSERT_TRUE(test::eventually([&] { return logged("next try in 8 s") >= 1; }, 60s)) << log();
  ASSERT_GE(logged("asking for its answer"), 1u) << log();
  test::write_text_file(fake_dir_ / "compact", "");
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 60s)) << log();
  fs::remove(fake_dir_ / "compact");
  ASSERT_TRUE(answers_a_later_message()) << log();

  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(logged("was compacted during the try that asked for the message's answer"), 1u) << log();
  EXPECT_EQ(calls_sending_it(), 2u) << log();
  EXPECT_EQ(count_of(answering_request(), MESSAGE), 1u) << answering_request();
  EXPECT_EQ(starts(), 1u) << log();
  host->signal(SIGKILL);
}

// Self signs off while its Psyche's session holds an ask from a failed try.
// A final session there would carry the ask, and its answer would go to
// Self, the signoff's sender; the ask would stay queued, to be answered again
// after the next start. The ask's try comes first: with the API back, its
// sender gets the answer then; with the API still down, the ask waits, and
// the next start, once the API is back, answers it. Either way one REPLY,
// the ask at most once in any request, and none of its answers for Self.
class SignoffWithAKeptAsk : public PsycheOutageCopiesE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SignoffWithAKeptAsk, NeverAnswersTheAskToSelf) {
  const bool back = GetParam();  // the API is back at the signoff
  auto host = start("60");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  test::write_text_file(fake_dir_ / "fail", "529");
  ASSERT_EQ(test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:m1").code, 0);
  // Between two tries (the next one 8 s away), Self signs off.
  ASSERT_TRUE(test::eventually([&] { return logged("next try in 8 s") >= 1; }, 60s)) << log();
  if (back) fs::remove(fake_dir_ / "fail");
  const auto wrapper = wrapper_pid();
  ASSERT_TRUE(wrapper);
  const auto signoff = test::run_vesk({"live", "signoff", "velmo", "-m", "bye"}, env_, {}, 20s, project_);
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*wrapper); }, 30s)) << log();
  host->signal(SIGKILL);
  EXPECT_EQ(answers_to("bob").size(), back ? 1u : 0u) << log();

  fs::remove(fake_dir_ / "fail");
  auto again = start("60");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();
  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:m1"}) << log();
  for (const auto& told : answers_to("velmo")) EXPECT_EQ(told.find("answer:m1"), std::string::npos) << told;
  for (const auto& c : calls()) EXPECT_LE(count_of(request_of(c), MESSAGE), 1u) << c;
  again->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignoffWithAKeptAsk, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ApiBack" : "ApiStillDown"); });

}  // namespace
}  // namespace vesk
