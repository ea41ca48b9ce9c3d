// The settle of a hand-out by the session's next hook: a prompt's is kept by
// its own turn, a tool call's or a queued prompt's only by its row in the
// transcript, and without it waits while its turn goes on; a lost one goes out
// again; and hand-outs that leave no trace of the host's rows at all count
// as delivered after a few.
#include "hooks/handout_settle.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::handout_settle {
namespace {

using handout_state::At;
using handout_state::State;
using handout_state::Unconfirmed;

constexpr const char* kTag = "18f14a4ff6f893b8";
std::string ours(const char* event) {
  return std::string(R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":")") + event +
         R"(","stdout":")" + kTag + "\"}}\n";
}
// The hook's row of a prompt's (or a queued prompt's) hand-out, and of a tool call's.
const std::string kOurs = ours("UserPromptSubmit");
const std::string kOursTool = ours("PreToolUse");
const std::string kOther = R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":"PreToolUse","stdout":"x"}})" "\n";
// A queued prompt's row and an attached file that quote a thrown-away hand-out.
const std::string kQueuedCommand = std::string(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":")") +
                                   kTag + "\"}}\n";
const std::string kFile = std::string(R"({"type":"attachment","attachment":{"type":"file","content":")") + kTag + "\"}}\n";
const std::string kInterrupt =
    R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})" "\n";
const std::string kPrompt = R"({"type":"user","message":{"content":"go on"}})" "\n";
const std::string kPullBack = R"({"type":"queue-operation","operation":"popAll","content":"go on"})" "\n";
const std::string kBlocked =
    R"({"type":"system","subtype":"informational","content":"UserPromptSubmit operation blocked by hook: [guard]: no"})"
    "\n";
const std::string kSessionStartRow =
    R"({"type":"attachment","attachment":{"type":"hook_additional_context","hookEvent":"SessionStart","content":["x"]}})"
    "\n";

// Thrown away (the interrupt shows the host writes its rows), and quoted.
const std::string kInterruptQueued = kInterrupt + kQueuedCommand;
const std::string kInterruptFile = kInterrupt + kFile;

enum class Outcome { Kept, Dropped, Awaiting };

TEST(HandoutSettle, EachHandOutIsKeptOnlyOnItsOwnEvidence) {
  struct Case {
    const char* what;
    At at;
    bool same_turn;
    const char* after;  // the transcript after the offset; null: no transcript
    Outcome outcome;
  };
  const Case cases[] = {
      {"a prompt's, a later hook of its turn", At::Prompt, true, "", Outcome::Kept},
      {"a prompt's, its row", At::Prompt, false, kOurs.c_str(), Outcome::Kept},
      {"a prompt's, interrupted", At::Prompt, false, kInterrupt.c_str(), Outcome::Dropped},
      {"a tool call's, its row", At::Tool, true, kOursTool.c_str(), Outcome::Kept},
      {"a tool call's, a prompt hook's row quoting it", At::Tool, false, kOurs.c_str(), Outcome::Dropped},
      {"a prompt's, a tool call's rows quoting it", At::Prompt, false, kOursTool.c_str(), Outcome::Dropped},
      {"a queued prompt's, a queued prompt's row quoting it", At::Queued, false, kInterruptQueued.c_str(),
       Outcome::Dropped},
      {"a tool call's, an attached file quoting it", At::Tool, false, kInterruptFile.c_str(), Outcome::Dropped},
      {"a tool call's, a sibling's or a queued prompt's hook", At::Tool, true, "", Outcome::Awaiting},
      {"a tool call's, another turn and no row", At::Tool, false, kInterrupt.c_str(), Outcome::Dropped},
      {"a tool call's, another hook's row but not its own", At::Tool, false, kOther.c_str(), Outcome::Dropped},
      {"a queued prompt's, a later hook of the turn it was typed in", At::Queued, true, "", Outcome::Awaiting},
      {"a queued prompt's, its row with the call's result", At::Queued, true, kOurs.c_str(), Outcome::Kept},
      {"a queued prompt's, pulled back into the input", At::Queued, false, kPullBack.c_str(), Outcome::Dropped},
      {"no transcript: nothing can tell", At::Tool, false, nullptr, Outcome::Kept},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    if (c.after != nullptr) test::write_text_file(transcript, kPrompt + c.after);
    const handout::Progress part{9, 2, 3, 100, false};
    State state{std::nullopt,
                Unconfirmed{kTag, transcript.string(), kPrompt.size(), "turn-1", {7, 8}, part, c.at, "conv-1"}, 1};
    const Settlement s = settle(state, c.same_turn ? "turn-1" : "turn-2", transcript.string());
    const Outcome got = s.awaiting ? Outcome::Awaiting : s.marks.delivered.empty() ? Outcome::Dropped : Outcome::Kept;
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_FALSE(s.gave_up) << c.what;
    switch (c.outcome) {
      case Outcome::Kept:
        EXPECT_EQ(s.marks, (spool_holds::Marks{{7, 8}, {}, std::nullopt, spool_parts::Parts{9, "conv-1", 2, 3, 100, false, kTag}}))
            << c.what << ": the split message moves on in the hand-out's conversation";
        EXPECT_FALSE(state.progress) << c.what;
        EXPECT_FALSE(state.unconfirmed) << c.what;
        break;
      case Outcome::Dropped:
        EXPECT_EQ(s.marks, spool_holds::Marks{}) << c.what << ": every hold ends";
        EXPECT_FALSE(state.progress) << c.what;
        EXPECT_FALSE(state.unconfirmed) << c.what;
        EXPECT_EQ(state.blind, 0u) << c.what << ": the host's rows show it threw the hand-out away";
        break;
      case Outcome::Awaiting:
        EXPECT_EQ(s.marks, (spool_holds::Marks{{}, {7, 8, 9}})) << c.what;
        EXPECT_TRUE(state.unconfirmed) << c.what;
        break;
    }
  }
}

// The end of a turn settles only what its row shows kept (the row may come
// after Stop); the end of the session settles by the row too, and sends the
// rest out again at once. Neither takes the turn alone for proof.
TEST(HandoutSettle, TheEndOfATurnOrOfTheSessionSettlesByTheTranscriptAlone) {
  struct Case {
    const char* what;
    Moment moment;
    At at;
    const char* after;
    Outcome outcome;
  };
  const Case cases[] = {
      {"Stop, a tool call's row", Moment::TurnEnd, At::Tool, kOursTool.c_str(), Outcome::Kept},
      {"Stop, no row yet", Moment::TurnEnd, At::Tool, "", Outcome::Awaiting},
      {"Stop, a prompt's without its row", Moment::TurnEnd, At::Prompt, "", Outcome::Awaiting},
      {"Stop, after an interrupt", Moment::TurnEnd, At::Tool, kInterrupt.c_str(), Outcome::Awaiting},
      {"SessionEnd, a tool call's row", Moment::SessionEnd, At::Tool, kOursTool.c_str(), Outcome::Kept},
      {"SessionEnd, thrown away", Moment::SessionEnd, At::Tool, kInterrupt.c_str(), Outcome::Dropped},
      {"SessionEnd, a prompt's of the same turn without its row", Moment::SessionEnd, At::Prompt, "",
       Outcome::Dropped},
      {"SessionEnd, a queued prompt's row", Moment::SessionEnd, At::Queued, kOurs.c_str(), Outcome::Kept},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    test::write_text_file(transcript, kSessionStartRow + kPrompt + c.after);
    State state{std::nullopt,
                Unconfirmed{kTag, transcript.string(), kSessionStartRow.size() + kPrompt.size(), "turn-1", {7}, {},
                            c.at},
                0};
    const Settlement s = settle(state, "turn-1", transcript.string(), c.moment);
    const Outcome got = s.awaiting ? Outcome::Awaiting : s.marks.delivered.empty() ? Outcome::Dropped : Outcome::Kept;
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(state.unconfirmed.has_value(), c.outcome == Outcome::Awaiting) << c.what;
    EXPECT_FALSE(s.gave_up) << c.what;
  }
}

// A host that wrote any row of its own in this transcript, before the
// hand-out or after it, writes them: prompts another hook blocks, or that the
// user interrupts with no row at all, any number of times, never cost the
// message.
TEST(HandoutSettle, AHostThatWroteItsRowsNeverGivesUp) {
  struct Case {
    const char* what;
    std::string before;  // the transcript before the first hand-out
    std::string each;    // what the host writes after each hand-out
  };
  for (const auto& c : {Case{"blocked prompts", kPrompt, kBlocked},
                        Case{"interrupts with no row, a SessionStart row before", kSessionStartRow + kPrompt, kPrompt},
                        Case{"blocked, an earlier hand-out's row before", kOther + kPrompt, kBlocked}}) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    std::string text = c.before;
    test::write_text_file(transcript, text);
    State state;
    for (int hook = 1; hook <= 8; ++hook) {
      const Settlement s = settle(state, "turn-" + std::to_string(hook), transcript.string());
      EXPECT_FALSE(s.gave_up) << c.what << ", hook " << hook;
      EXPECT_TRUE(s.marks.delivered.empty()) << c.what << ", hook " << hook;
      state.unconfirmed = Unconfirmed{kTag, transcript.string(), text.size(), "turn-" + std::to_string(hook), {7},
                                      std::nullopt, At::Prompt};
      text += c.each;
      test::write_text_file(transcript, text);
    }
  }
}

// A host that writes neither hook rows nor interrupt notes any more: a
// message goes out again twice, then counts as delivered.
TEST(HandoutSettle, HandOutsWithNoTraceOfTheHostsRowsCountAsDeliveredAfterAFew) {
  const test::TempDir dir;
  const auto transcript = dir.path() / "s.jsonl";
  test::write_text_file(transcript, kPrompt);
  State state;
  int handed = 0;
  for (int hook = 1; hook <= 6; ++hook) {
    const Settlement s = settle(state, "turn-" + std::to_string(hook), transcript.string());
    EXPECT_FALSE(s.awaiting);
    EXPECT_EQ(s.gave_up, hook == MAX_BLIND + 1) << hook;
    if (s.gave_up) EXPECT_EQ(s.marks.delivered, (std::vector<int64_t>{7})) << hook;
    if (s.gave_up || (hook > 1 && !s.marks.delivered.empty())) break;
    // Out (again): a prompt's hand-out in this hook's turn.
    ++handed;
    state.unconfirmed = Unconfirmed{kTag, transcript.string(), kPrompt.size(), "turn-" + std::to_string(hook), {7},
                                    std::nullopt, At::Prompt};
    test::write_text_file(transcript, kPrompt + kPrompt);
  }
  EXPECT_EQ(handed, static_cast<int>(MAX_BLIND));
}

// A hand-out whose row turned up shows a host that writes its rows: the
// traceless hand-outs before it no longer count, and a later conversation
// with no trace of the host (a new session, a clear) has the whole count
// again before its message counts as delivered.
TEST(HandoutSettle, AHandOutFoundByItsRowStartsTheCountOfTracelessOnesAgain) {
  const test::TempDir dir;
  State state;
  int turn = 0;
  // Hands a message out at a tool call of the conversation `name`, lets the
  // host write `after`, and settles it at a hook of the next turn.
  const auto hand_out_and_settle = [&](const char* name, const std::string& after) {
    const auto transcript = dir.path() / name;
    test::write_text_file(transcript, kPrompt);
    state.unconfirmed =
        Unconfirmed{kTag, transcript.string(), kPrompt.size(), "turn-" + std::to_string(++turn), {7}, std::nullopt,
                    At::Tool};
    test::write_text_file(transcript, kPrompt + after);
    return settle(state, "turn-" + std::to_string(++turn), transcript.string());
  };
  for (uint32_t i = 1; i < MAX_BLIND; ++i) {
    const Settlement s = hand_out_and_settle("traceless-1.jsonl", kPrompt);
    ASSERT_FALSE(s.gave_up) << i;
    ASSERT_TRUE(s.marks.delivered.empty()) << i << ": goes out again";
  }
  const Settlement found = hand_out_and_settle("writes-rows.jsonl", kOursTool);
  ASSERT_EQ(found.marks.delivered, (std::vector<int64_t>{7})) << "kept by its row";
  ASSERT_FALSE(found.gave_up);

  uint32_t handed = 0;
  bool gave_up = false;
  while (!gave_up && handed < 2 * MAX_BLIND) {
    ++handed;
    const Settlement s = hand_out_and_settle("traceless-2.jsonl", kPrompt);
    gave_up = s.gave_up;
    EXPECT_EQ(s.marks.delivered.empty(), !gave_up) << handed;
  }
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(handed, MAX_BLIND) << "the found row started the count again";
}

// A tool call's hand-out whose rows the host wrote as it shut down (the
// terminal closed during the call): at the turn's end it awaits; at the
// session's end its holds end but the record stays; a later hook of the same
// conversation (a resume, whose history holds it) counts it kept, and one of
// another conversation lets it go out again.
TEST(HandoutSettle, AHandOutTheHostShutDownOnIsFreedAndKeptOnlyByAResume) {
  const std::string shutdown =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"Exit code 137\n[it was killed while Claude Code was shutting down]","is_error":true}]}})" "\n";
  const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})" "\n";
  enum class Conversation { Same, Other, None };
  struct Case {
    const char* what;
    std::string after;  // the transcript after the offset
    Moment moment;
    Conversation hook;
    Outcome outcome;
    bool record_stays;
  };
  const Case cases[] = {
      {"Stop", kOursTool + shutdown, Moment::TurnEnd, Conversation::Same, Outcome::Awaiting, true},
      {"SessionEnd: freed", kOursTool + shutdown, Moment::SessionEnd, Conversation::Same, Outcome::Dropped, true},
      {"SessionEnd after a request that carried it", kOursTool + shutdown + answer, Moment::SessionEnd,
       Conversation::Same, Outcome::Kept, false},
      {"a resume's hook", kOursTool + shutdown, Moment::Hook, Conversation::Same, Outcome::Kept, false},
      {"another conversation's hook", kOursTool + shutdown, Moment::Hook, Conversation::Other, Outcome::Dropped,
       false},
      {"a hook naming no transcript", kOursTool + shutdown, Moment::Hook, Conversation::None, Outcome::Dropped, false},
      {"another conversation's hook once the resume answered", kOursTool + shutdown + answer, Moment::Hook,
       Conversation::Other, Outcome::Kept, false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    test::write_text_file(transcript, kPrompt + c.after);
    const handout::Progress part{9, 2, 3, 100, false};
    State state{std::nullopt,
                Unconfirmed{kTag, transcript.string(), kPrompt.size(), "turn-1", {7, 8}, part, At::Tool, "conv-1"}, 0};
    const State before = state;
    const std::string hook = c.hook == Conversation::Same    ? transcript.string()
                             : c.hook == Conversation::Other ? (dir.path() / "other.jsonl").string()
                                                             : std::string();
    const Settlement s = settle(state, "turn-2", hook, c.moment);
    const Outcome got = s.awaiting ? Outcome::Awaiting : s.marks.delivered.empty() ? Outcome::Dropped : Outcome::Kept;
    EXPECT_EQ(got, c.outcome) << c.what;
    switch (c.outcome) {
      case Outcome::Kept:
        EXPECT_EQ(s.marks, (spool_holds::Marks{{7, 8}, {}, std::nullopt, handout::parts_of(part, "conv-1", kTag)}))
            << c.what;
        break;
      case Outcome::Dropped:
        EXPECT_EQ(s.marks, spool_holds::Marks{}) << c.what << ": every hold ends";
        EXPECT_FALSE(state.progress) << c.what;
        break;
      case Outcome::Awaiting:
        EXPECT_EQ(s.marks, (spool_holds::Marks{{}, {7, 8, 9}})) << c.what;
        break;
    }
    EXPECT_EQ(state == before, c.record_stays) << c.what;
  }
}

// A prompt's hand-out, with rows that name their parents: its row withdrawn
// with its prompt (Escape before the answer began: the next prompt names the
// withdrawn one's parent), or on the branch with no answer yet (it may still
// be withdrawn), or answered. What each moment does with it.
TEST(HandoutSettle, AHandOutStandsWhereItsConversationGoesOn) {
  const auto row = [](const char* uuid, const char* parent, const char* type, const std::string& extra = {}) {
    return std::string(R"({"parentUuid":)") + (parent ? std::string("\"") + parent + "\"" : "null") +
           R"(,"isSidechain":false,"type":")" + type + "\"" + extra + R"(,"uuid":")" + uuid + "\"}\n";
  };
  const std::string before = row("u0", nullptr, "user") + row("a0", "u0", "assistant");
  const std::string ours =
      row("h1", "u1", "attachment",
          std::string(R"(,"attachment":{"type":"hook_success","hookEvent":"UserPromptSubmit","stdout":")") + kTag +
              "\"}");
  const std::string prompt = row("u1", "a0", "user") + ours;
  const std::string withdrawn = prompt + row("u2", "a0", "user") + row("a2", "u2", "assistant");
  const std::string unread = prompt;
  const std::string answered = prompt + row("a1", "h1", "assistant");
  // The turn's end written without an answer (a failed call's error), or a
  // host started again on the conversation.
  const std::string failed = prompt + row("e1", "h1", "system", R"(,"subtype":"api_error")");
  const std::string restarted =
      prompt + row("s1", "h1", "attachment", R"(,"attachment":{"type":"hook_success","hookEvent":"SessionStart"})");
  enum class Hook { Same, Other };
  struct Case {
    const char* what;
    const std::string& after;
    Moment moment;
    Hook hook;
    Outcome outcome;
    bool record_stays;
  };
  const Case cases[] = {
      {"withdrawn, at a hook", withdrawn, Moment::Hook, Hook::Same, Outcome::Dropped, false},
      {"withdrawn, at a turn's end: no later row brings it back", withdrawn, Moment::TurnEnd, Hook::Same,
       Outcome::Dropped, false},
      {"withdrawn, at the session's end", withdrawn, Moment::SessionEnd, Hook::Same, Outcome::Dropped, false},
      {"no answer yet, at a hook of its conversation", unread, Moment::Hook, Hook::Same, Outcome::Awaiting, true},
      {"no answer yet, at a hook of another conversation", unread, Moment::Hook, Hook::Other, Outcome::Dropped,
       false},
      {"no answer yet, at a turn's end", unread, Moment::TurnEnd, Hook::Same, Outcome::Awaiting, true},
      {"no answer yet, at the session's end: freed, the record kept for a resume", unread, Moment::SessionEnd,
       Hook::Same, Outcome::Dropped, true},
      {"no answer yet, at a new prompt's hook: withdrawn before the first token", unread, Moment::Prompt,
       Hook::Same, Outcome::Dropped, false},
      {"no answer yet, at a new prompt's hook, rows after it: not certain", failed, Moment::Prompt, Hook::Same,
       Outcome::Awaiting, true},
      {"no answer yet, at a new prompt's hook after a new start: not certain", restarted, Moment::Prompt,
       Hook::Same, Outcome::Awaiting, true},
      {"answered", answered, Moment::Hook, Hook::Other, Outcome::Kept, false},
      {"answered, at a turn's end", answered, Moment::TurnEnd, Hook::Same, Outcome::Kept, false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    test::write_text_file(transcript, before + c.after);
    State state{std::nullopt,
                Unconfirmed{kTag, transcript.string(), before.size(), "turn-1", {7}, std::nullopt, At::Prompt, "s"},
                0};
    const std::string hook = c.hook == Hook::Same ? transcript.string() : (dir.path() / "other.jsonl").string();
    const Settlement s = settle(state, "turn-2", hook, c.moment);
    const Outcome got = s.awaiting ? Outcome::Awaiting : s.marks.delivered.empty() ? Outcome::Dropped : Outcome::Kept;
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(state.unconfirmed.has_value(), c.record_stays) << c.what;
    if (got == Outcome::Dropped) EXPECT_TRUE(s.marks.held.empty()) << c.what << ": its holds end";
  }
}

// A kept hand-out that gave a message's last part delivers that message only
// when its conversation holds the parts before it: a rewind or a compaction
// since the hook that gave it may have taken them. Else the message's hold
// ends (it goes out again from the first part the conversation lacks), while
// the rest of the hand-out is delivered.
TEST(HandoutSettle, ALastPartDeliversItsMessageOnlyWithTheHeadInTheConversation) {
  struct Case {
    const char* what;
    std::optional<int64_t> ends;
    std::optional<bool> holds_head;  // none: no one to ask
    std::vector<int64_t> delivered;
  };
  const Case cases[] = {
      {"the head in the conversation", 9, true, {7, 9}},
      {"the head gone", 9, false, {7}},
      {"nothing to ask: as before", 9, std::nullopt, {7, 9}},
      {"no last part given", std::nullopt, false, {7, 9}},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    test::write_text_file(transcript, kPrompt + kOursTool);
    Unconfirmed handout{kTag, transcript.string(), kPrompt.size(), "turn-1", {7, 9}, std::nullopt, At::Tool, "s"};
    handout.ends = c.ends;
    State state{std::nullopt, handout, 0};
    int asked = 0;
    HoldsHead holds_head;
    if (c.holds_head) {
      holds_head = [&](const Unconfirmed& u) {
        ++asked;
        EXPECT_EQ(u.transcript, transcript.string()) << c.what << ": asked of the hand-out's conversation";
        return *c.holds_head;
      };
    }
    const Settlement s = settle(state, "turn-2", transcript.string(), Moment::Hook, holds_head);
    EXPECT_FALSE(s.awaiting) << c.what;
    EXPECT_EQ(s.marks.delivered, c.delivered) << c.what;
    EXPECT_TRUE(s.marks.held.empty()) << c.what << ": nothing of it stays held";
    EXPECT_EQ(asked, c.ends && c.holds_head ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace vesk::handout_settle
