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
#include "road/spool.hpp"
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
      if (cmd.args.at(1) == "--session-id") return down && starts_fail ? printed(OVERLOADED, 1) : printed("ready");
      const std::string& session = cmd.args.at(2);
      const std::string input = cmd.input.value_or("");
      const std::string message = nlohmann::json{{"role", "user"}, {"content", input}}.dump();
      // Killed as it wrote the row: cut after the message, no line end, and
      // the session holds nothing of it (the next row goes on this line).
      std::ofstream(transcript_of(session), std::ios::app)
          << R"({"type":"user","message":)" << message << (torn ? R"(,"promptId":"4)" : R"(,"promptId":"p"})" "\n");
      std::string& kept = kept_[session];
      if (down) {
        if (!torn) kept += input + "\n\n";
        if (!too_long) return printed(OVERLOADED, 1);
        // The session is too long for the model: the CLI compacts it
        // first, and that call fails too.
        compact_[session] = true;
        return printed(COMPACTION_FAILED, 1);
      }
      // The compaction's summary of what the session held (this model's
      // names nothing of it, unless asked to); the prompt of the run stays
      // whole after it. The CLI marks it in the transcript.
      if (std::exchange(compact_[session], false) || (compacts && !kept.empty())) {
        kept = summary_names ? "(summary: " + kept + ")\n\n" : "(summary)\n\n";
        std::ofstream(transcript_of(session), std::ios::app) << BOUNDARY << "\n";
      }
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
  bool starts_fail = false;            // while down: session starts fail too
  bool compacts = false;               // while up: a session that holds failed prompts is compacted first
  bool summary_names = false;          // the compaction's summary restates what it summarised
  bool torn = false;                   // the CLI is killed as it writes a prompt's row

  // The row the CLI writes where it compacted a session (docs/host.md).
  static inline const std::string BOUNDARY =
      R"({"parentUuid":null,"logicalParentUuid":"a1","isSidechain":false,"type":"system",)"
      R"("subtype":"compact_boundary","content":"Conversation compacted","uuid":"b1",)"
      R"("compactMetadata":{"trigger":"auto","preTokens":398000}})";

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

// The session nears the model's window during an outage, and the API is
// back while the CLI compacts it before the try that asks for the kept
// message's answer: the request answered holds the summary and the note,
// and the model meets the message only as the summary tells it. A response
// without a REPLY is no answer: the next try, at once, sends the message
// whole on the same session. One with a REPLY answered it.
TEST_F(WrapperKept, ATryOnASessionCompactedMeanwhileAnswersTheKeptMessageOnlyWithAReply) {
  struct Case {
    const char* name;
    bool summary_names;  // the summary restates the message
    size_t sent_whole;   // runs whose input held the message
  };
  for (const Case c : {Case{"the summary names nothing of it: sent whole at once", false, 2},
                       Case{"the summary restates it, and the model answers it from there", true, 1}}) {
    SCOPED_TRACE(c.name);
    start_over();
    requests.clear();
    summary_names = c.summary_names;
    compacts = false;
    down = true;
    polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (its try)"}};
    on_poll = [&](size_t n) {
      if (n != 2) return;
      down = false;
      compacts = true;
      now += seconds(31);
    };
    make().run();
    EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
    EXPECT_EQ(runs_sending("m1"), c.sent_whole) << log();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::count_in(requests.back(), "m1</EVENT>"), 1u) << requests.back();
    EXPECT_EQ(starts(), 1u) << log();  // the session and its memory kept
    EXPECT_EQ(logged("was compacted during the try that asked for the message's answer"), !c.summary_names) << log();
    EXPECT_TRUE(store_empty()) << log();
  }
}

// The CLI was killed as it wrote the message's row: the row is torn, and the
// session holds nothing of the message. A row that is not whole is no proof
// that it does: the next try sends the message, and its sender gets the
// answer.
TEST_F(WrapperKept, ATornRowIsNoProofThatTheSessionHoldsTheMessage) {
  down = true;
  torn = true;
  polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (its try)"}};
  on_poll = [&](size_t n) {
    if (n != 2) return;
    down = torn = false;
    now += seconds(31);
  };
  make().run();
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
  EXPECT_EQ(runs_sending("m1"), 2u) << log();
  EXPECT_FALSE(logged("the CLI kept the message")) << log();
  EXPECT_TRUE(store_empty());
}

// A signoff comes while the session holds the first message from a failed
// try. A final session there would carry the message: the model would answer
// it to Self, and to its sender again after the next start. The message's
// try comes first; a message that still waits after it stays queued for the
// next start, and the final session runs where the message is not, or not at
// all. Either way its sender gets one answer, the model answers it once, and
// Self gets none of it.
TEST_F(WrapperKept, ASignoffsFinalSessionNeverAnswersTheMessageTheSessionHolds) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-signoff.md";
  const std::string by_drop =
      "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>";
  const std::string by_line = "<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>";
  enum class On { KeptSession, FreshSession, None };
  struct Case {
    const char* name;
    std::string signoff;
    bool too_long;  // the failed try's compaction failed: the session must be compacted first
    bool cli_back;  // at the signoff
    bool compacts;  // then, before the try that asks for the answer
    bool summary_names;  // a compaction's summary restates the message
    On final_on;    // where the final session ran
  };
  const Case cases[] = {
      {"the CLI is back: the message's try, then the final session", by_line, false, true, false, true,
       On::KeptSession},
      {"the same for a signoff drop", by_drop, false, true, false, true, On::KeptSession},
      {"the session must be compacted first: the try sends it whole", by_line, true, true, false, false,
       On::KeptSession},
      {"the session shows the message only in a summary", by_line, false, true, true, false, On::FreshSession},
      {"the CLI still fails, its starts too", by_line, false, false, false, true, On::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    requests.clear();
    test::write_text_file(drop, "bye");
    down = true;
    too_long = c.too_long;
    summary_names = c.summary_names;
    starts_fail = compacts = false;
    polls = {{0, msg("bob", "m1")}, {0, c.signoff}};
    on_poll = [&](size_t n) {
      if (n != 2) return;
      down = starts_fail = !c.cli_back;
      compacts = c.compacts;
    };
    make().run();
    ASSERT_TRUE(logged("the CLI kept the message in session ")) << log();
    std::string kept_in, final_in;
    for (const auto& cmd : claude_cmds) {
      if (cmd.args.at(1) != "--resume") continue;
      if (kept_in.empty()) kept_in = cmd.args.at(2);
      if (cmd.input.value_or("").find("init_signoff") != std::string::npos) final_in = cmd.args.at(2);
    }
    EXPECT_EQ(final_in == kept_in, c.final_on == On::KeptSession) << log();
    EXPECT_EQ(final_in.empty(), c.final_on == On::None) << log();
    const bool answered = c.final_on == On::KeptSession;
    EXPECT_EQ(replies_to("bob"), answered ? std::vector<std::string>{"re:m1"} : std::vector<std::string>{}) << log();
    EXPECT_EQ(on_disk().messages.empty(), answered) << log();

    // The next start: a fresh session, the CLI working.
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    down = starts_fail = compacts = false;
    polls = {{0, "PULSE_TRIGGER (1)"}};
    make().run();
    EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
    for (const auto& told : replies_to("velmo")) EXPECT_EQ(told.find("re:m1"), std::string::npos) << told;
    size_t answering = 0;  // answered requests that held the message
    for (const auto& r : requests) answering += r.find("m1</EVENT>") != std::string::npos;
    EXPECT_EQ(answering, 1u);
    EXPECT_TRUE(store_empty()) << log();
  }
}

// Self is gone and its signoff waits for the wrapper (`live signoff` took
// Self's perch down first): the orphan check gives way to the signoff, whose
// final session keeps off the session that holds the message as any
// signoff's does. The message's sender gets its answer, Self none of it.
TEST_F(WrapperKept, AGoneSelfsWaitingSignoffKeepsOffTheSessionThatHoldsTheMessage) {
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  down = true;
  polls = {{0, msg("bob", "m1")}, {0, signoff}};
  on_poll = [&](size_t n) {
    if (n == 1) {  // Self signs off while the message's first try fails
      fs::remove(veskery::ready_file("velmo"));
      ASSERT_TRUE(spool::spool_message("velmo-psyche", "velmo", signoff, veskery::veskery_dir()));
      return;
    }
    auto rows = spool::peek_all("velmo-psyche", veskery::veskery_dir());  // the poll marks what it printed
    ASSERT_TRUE(rows && !rows->empty());
    ASSERT_TRUE(spool::mark_delivered("velmo-psyche", {rows->back().id}, veskery::veskery_dir()));
    down = false;
  };
  make().run();
  EXPECT_TRUE(logged("Self is gone and its signoff is waiting: taking the signoff first")) << log();
  EXPECT_FALSE(logged("orphan confirmed")) << log();
  EXPECT_TRUE(logged("INIT_SIGNOFF: final session done")) << log();
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"}) << log();
  for (const auto& told : replies_to("velmo")) EXPECT_EQ(told.find("re:m1"), std::string::npos) << told;
  EXPECT_TRUE(store_empty()) << log();
}

}  // namespace
}  // namespace vesk::wrapper::loop
