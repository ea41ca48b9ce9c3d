// A message that a failed try left in the Psyche's session. The CLI keeps a
// failed prompt in its session and sends it with the next one, so whatever
// runs next on that session carries the message: its next try asks for its
// answer, whichever wrapper runs it, and nothing else runs there first whose
// answer would not reach its sender. The CLI here keeps failed prompts as the
// real one does (docs/host.md): a user row in the session's transcript, and
// the next request joins them with its own prompt; the model answers every
// message the request holds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "common/veskery.hpp"
#include "live/wrapper/turn.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/files.hpp"
#include "unit/wrapper_fixture.hpp"

namespace vesk::wrapper::loop {
namespace {

using std::chrono::seconds;

class WrapperKept : public WrapperTurns {
 protected:
  void SetUp() override {
    WrapperTurns::SetUp();
    env_.set("CLAUDE_CONFIG_DIR", (home_.path() / "claude-config").string());
    keep_failed_prompts();
  }

  // Where the CLI keeps a session's transcript (docs/host.md).
  static fs::path transcript_of(const std::string& session) {
    std::error_code ec;
    const fs::path real = fs::canonical(veskery::psyche_dir(), ec);
    return veskery::claude_projects_root() / veskery::encode_project_path(ec ? veskery::psyche_dir() : real) /
           (session + ".jsonl");
  }

  // Starts succeed. A resume writes its prompt into the session before its
  // model call, which fails while `down`; the next request carries every
  // failed prompt before its own, and the answer has a REPLY for each
  // message in it ("re:<body>"). A pulse alone is "noted".
  void keep_failed_prompts() {
    claude = [this](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      if (cmd.args.at(1) == "--session-id") return printed("ready");
      const std::string& session = cmd.args.at(2);
      const std::string input = cmd.input.value_or("");
      const nlohmann::json row{{"type", "user"}, {"message", {{"role", "user"}, {"content", input}}}};
      std::ofstream(transcript_of(session), std::ios::app) << row.dump() << "\n";
      std::string& kept = kept_[session];
      if (down) {
        kept += input + "\n\n";
        if (!too_long) return printed(OVERLOADED, 1);
        // The session is too long for the model: the CLI compacts it
        // first, and that call fails too.
        compact_[session] = true;
        return printed(COMPACTION_FAILED, 1);
      }
      // The compaction's summary of what the session held (this model's
      // names nothing of it); the prompt of the run stays whole after it.
      if (std::exchange(compact_[session], false)) kept = "(summary)\n\n";
      const std::string request = std::exchange(kept, {}) + input;
      requests.push_back(request);
      std::string answer;
      for (size_t at = request.find("<EVENT type=\"msg\""); at != std::string::npos;
           at = request.find("<EVENT type=\"msg\"", at + 1)) {
        const size_t open = request.find("\">", at) + 2;
        answer += "[[REPLY]]re:" + request.substr(open, request.find("</EVENT>", open) - open) + "[[/REPLY]]\n";
      }
      return printed(answer.empty() ? "noted" : answer);
    };
    fs::create_directories(transcript_of("x").parent_path());
  }

  // The Claude runs whose own input held the text.
  size_t runs_sending(const std::string& text) const {
    size_t n = 0;
    for (const auto& cmd : claude_cmds) n += cmd.input.value_or("").find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> requests;  // each answered request, with the failed prompts it carried
  bool too_long = false;               // while down: the CLI must compact first, and fails at it

  static inline const std::string COMPACTION_FAILED =
      "Prompt is too long · automatic compaction failed: API Error: 529 Overloaded. This is a server-side issue, "
      "usually temporary — try again in a moment. If it persists, check your inference gateway (127.0.0.1:40000).";

 private:
  std::map<std::string, std::string> kept_;  // per session: its failed prompts
  std::map<std::string, bool> compact_;      // per session: compacted before its next request
};

// The CLI is back while the failed try's pause still runs: a pulse then
// would carry the message, and its answer would go to Self. None runs; the
// message's next try (the pulse that ends the pause) asks for the answer,
// and its sender gets it, once.
TEST_F(WrapperKept, NoPulseRunsOnASessionThatHoldsTheFirstMessage) {
  down = true;
  polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (early)"}, {0, "PULSE_TRIGGER (its try)"}};
  on_poll = [&](size_t n) {
    down = n == 1;
    if (n == 3) now += seconds(31);
  };
  make().run();
  EXPECT_EQ(pulse_runs(), 0u) << log();
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
  for (const auto& notice : replies_to("velmo")) EXPECT_EQ(notice.find("re:m1"), std::string::npos) << notice;
  EXPECT_EQ(runs_sending("m1"), 1u);
  EXPECT_TRUE(logged("pulse not run: session "));
  EXPECT_TRUE(logged("holds the message from a failed try (body_len="));
}

// The message's first try failed after the CLI wrote it into the session,
// and that wrapper ended. Whoever runs the next try there asks for its
// answer: a handoff successor on the same session. A revive starts a fresh
// session, which holds nothing: the message goes there whole. Either way its
// sender gets one answer.
TEST_F(WrapperKept, WhoeverRunsTheNextTryOnTheSessionAsksForTheAnswer) {
  struct Case {
    const char* name;
    bool successor;
    size_t sent_whole;  // runs whose input held the message
  };
  for (const Case c : {Case{"a handoff successor on the same session", true, 1},
                       Case{"a revive, on a fresh session", false, 2}}) {
    SCOPED_TRACE(c.name);
    start_over();
    requests.clear();
    down = true;
    polls = {{0, msg("bob", "m1")}};
    auto first = make();
    first.run();  // its first try fails; three empty polls end it
    ASSERT_TRUE(logged("the CLI kept the message in session " + first.session().uuid)) << log();

    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    if (c.successor) {
      ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                              {first.session().uuid, 9, veskery::now_epoch_secs()}));
      env_.set("ZNA_WRAPPER_HANDOFF", "1");
    } else {
      env_.unset("ZNA_WRAPPER_HANDOFF");
    }
    down = false;
    polls = {{0, "PULSE_TRIGGER (1)"}};
    make().run();
    EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
    EXPECT_EQ(runs_sending("m1"), c.sent_whole) << log();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::count_in(requests.front(), "m1"), 1u) << requests.front();
    if (c.successor) {
      EXPECT_TRUE(claude_cmds.back().input.value_or("").starts_with(turn::answer_kept_prompt()));
    }
    EXPECT_TRUE(store_empty());
  }
}

// The session nears the model's window during an outage: a try fails as the
// CLI's compaction before its request fails. Once the API is back, the
// session is compacted, and what it held reaches the model only in the
// summary: every try after such a failure sends the message whole, and its
// sender gets one answer, on the same session (an outage, no refusal).
TEST_F(WrapperKept, AMessageInASessionThatMustBeCompactedFirstIsSentWholeAgain) {
  struct Case {
    const char* name;
    size_t too_long_from;  // the first try whose compaction fails
    size_t sent_whole;     // runs whose input held the message
  };
  for (const Case c : {Case{"kept by a failed try, then the compaction fails at the try that asks for it", 2, 2},
                       Case{"the compaction fails from the first try on", 1, 3}}) {
    SCOPED_TRACE(c.name);
    start_over();
    requests.clear();
    down = true;
    polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (second try)"}, {0, "PULSE_TRIGGER (third try)"}};
    on_poll = [&](size_t n) {
      too_long = n >= c.too_long_from;
      down = n <= 2;
      if (n >= 2) now += seconds(61);
    };
    make().run();
    EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::count_in(requests.back(), "m1"), 1u) << requests.back();
    EXPECT_EQ(runs_sending("m1"), c.sent_whole) << log();
    size_t starts = 0;  // the session kept: no fresh one after the failed compaction
    for (const auto& cmd : claude_cmds) starts += cmd.args.at(1) == "--session-id";
    EXPECT_EQ(starts, 1u) << log();
  }
}

// Self's commune drop comes while the session holds the first message from a
// failed try: its turn would carry the message, and its answer goes nowhere.
// The drop stays where it is and is fed once the message was answered.
TEST_F(WrapperKept, ACommuneDropWaitsForTheTryOfTheMessageTheSessionHolds) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-commune.md";
  const std::string event =
      "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>";
  test::write_text_file(drop, "notes");
  down = true;
  polls = {{0, msg("bob", "m1")}, {0, event}, {0, "PULSE_TRIGGER (its try)"}, {0, event}};
  bool waited = false;
  on_poll = [&](size_t n) {
    down = n == 1;
    if (n == 3) {
      waited = fs::exists(drop) && runs_sending("notes") == 0;
      now += seconds(31);
    }
  };
  make().run();
  EXPECT_TRUE(waited) << log();
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
  EXPECT_EQ(runs_sending("notes"), 1u);
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_TRUE(logged("[FILE-DROP] commune not fed now: session "));
}

// A signoff's final session is not held back: it runs on the session that
// holds the message, and the wrapper ends; the message stays in the queue
// for the next start.
TEST_F(WrapperKept, ASignoffRunsItsFinalSessionAndTheMessageStaysQueued) {
  down = true;
  polls = {{0, msg("bob", "m1")}, {0, "<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>"}};
  on_poll = [&](size_t n) { down = n == 1; };
  make().run();
  EXPECT_TRUE(logged("INIT_SIGNOFF: final session done")) << log();
  EXPECT_EQ(on_disk().messages, std::vector<std::string>{msg("bob", "m1")});
}

}  // namespace
}  // namespace vesk::wrapper::loop
