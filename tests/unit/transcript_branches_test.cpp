// Where a hand-out's row stands, read from a transcript written as the host
// writes it (its rows' keys in the host's order, its bookkeeping rows without
// ids between them): the look a settle makes from the hand-out's offset, and
// which parts' rows a conversation still holds, searched from its start.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road/transcript_seen.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::transcript_seen {
namespace {

using transcript_tree::Standing;

// Gives the JSON value for a row's parentUuid. A null pointer gives the literal null and starts a
// new chain, as a first prompt or a rewind does; any other name comes back quoted, so "a0" gives
// "\"a0\"".
std::string parent_of(const char* parent) { return parent ? std::string("\"") + parent + "\"" : "null"; }

// Builds a prompt row ending in a newline, so rows joined together form the JSONL transcript. The
// text is pasted in unescaped, so callers pass only text that needs no escaping, like the runs of
// 'p' bytes.
std::string user(const char* uuid, const char* parent, const std::string& text) {
  return R"({"parentUuid":)" + parent_of(parent) + R"(,"isSidechain":false,"promptId":"p","type":"user","message":{"role":"user","content":")" +
         text + R"("},"uuid":")" + uuid + R"(","timestamp":"2026-12-16T06:43:33.932Z","sessionId":"s"})" + "\n";
}
// Builds an assistant row. Passing sidechain true marks it as a subagent's, and the first test
// expects such a row not to count as the conversation going on.
std::string answer(const char* uuid, const char* parent, bool sidechain = false) {
  return R"({"parentUuid":)" + parent_of(parent) + R"(,"isSidechain":)" + (sidechain ? "true" : "false") +
         R"(,"message":{"role":"assistant","content":[{"type":"text","text":"ok"}]},"type":"assistant","uuid":")" +
         uuid + R"(","sessionId":"s"})" + "\n";
}
// Builds a hook_success attachment row. The event fills both hookName and hookEvent, and the
// content carries the hand-out's tag with its quotes escaped, as they appear inside a JSON string.
std::string hook(const char* uuid, const char* parent, const char* event, const std::string& tag) {
  return R"({"parentUuid":)" + parent_of(parent) +
         R"(,"isSidechain":false,"attachment":{"type":"hook_success","hookName":")" + event + R"(","hookEvent":")" +
         event + R"(","content":"<vesk_messages handout=\")" + tag + R"(\">","stdout":"x","exitCode":0},"type":"attachment","uuid":")" +
         uuid + R"(","sessionId":"s"})" + "\n";
}
// Builds a compact_boundary row with a null parent that lists the uuids the compaction kept. The
// first uuid goes in without a comma and each later one with one, so {"c1","h1","r1"} becomes
// "c1","h1","r1".
std::string boundary(const char* uuid, const std::vector<std::string>& kept) {
  std::string list;
  for (const auto& k : kept) list += (list.empty() ? "\"" : ",\"") + k + "\"";
  return R"({"parentUuid":null,"logicalParentUuid":"x","isSidechain":false,"type":"system","subtype":"compact_boundary","content":"Conversation compacted","compactMetadata":{"trigger":"auto","preservedSegment":{"headUuid":"h","tailUuid":"t"},"preservedMessages":{"uuids":[)" +
         list + R"(]}},"uuid":")" + uuid + R"(","sessionId":"s"})" + "\n";
}
// One tool call's row of an answer (the API message `message`), and a call's
// result, as the host writes them.
std::string call(const char* uuid, const char* parent, const char* message) {
  // The tool_use id is "toolu_" plus the row's uuid, so result() can name the call from the uuid
  // alone. Two calls that share a message id are rows of one API answer.
  return R"({"parentUuid":)" + parent_of(parent) + R"(,"isSidechain":false,"message":{"model":"m","id":")" + message +
         R"(","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_)" + uuid +
         R"(","name":"Bash","input":{"command":"true"}}]},"type":"assistant","uuid":")" + uuid +
         R"(","sessionId":"s"})" + "\n";
}
// Both tool_use_id and sourceToolAssistantUUID are built from parent, so a result always answers
// the call whose uuid it is given, e.g. result("r1", "c1") answers toolu_c1.
std::string result(const char* uuid, const char* parent) {
  return R"({"parentUuid":)" + parent_of(parent) +
         R"(,"isSidechain":false,"promptId":"p","type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
         parent + R"(","type":"tool_result","content":"ok","is_error":false}]},"uuid":")" + uuid +
         R"(","toolUseResult":{"stdout":"ok","stderr":""},"sourceToolAssistantUUID":)" + parent_of(parent) +
         R"(,"sessionId":"s"})" + "\n";
}
// Builds an assistant text row with its own message id. Giving it "m2" instead of the calls' "m1"
// makes it a new answer that comes after both calls.
std::string answer_of(const char* uuid, const char* parent, const char* message) {
  return R"({"parentUuid":)" + parent_of(parent) + R"(,"isSidechain":false,"message":{"id":")" + message +
         R"(","role":"assistant","content":[{"type":"text","text":"ok"}]},"type":"assistant","uuid":")" + uuid +
         R"(","sessionId":"s"})" + "\n";
}

// Rows without an id the host writes between those of the conversation.
const std::string kBookkeeping = R"({"type":"last-prompt","lastPrompt":"go on","leafUuid":"a0","sessionId":"s"})"
                                 "\n"
                                 R"({"type":"api-request-blob","sessionId":"s","message":{"role":"user"}})"
                                 "\n";

// The tag of the hand-out every look() in the first test searches for; T2 appears only as the
// second part's tag in the in_context test.
constexpr const char* T1 = "18f1a8da420ab326";
constexpr const char* T2 = "18f1a8dc1dc0c351";

// Each case splits a transcript at the hand-out's offset. look() is given that offset, T1 and the
// case's event, and the case sets the standing and kept() it expects.
TEST(TranscriptBranches, AHandOutsRowStandsWhereTheConversationGoesOn) {
  // Two MiB of one byte, put into a prompt row after the hand-out, so a row far longer than the
  // look holds has to be passed over or judged.
  const std::string paste(2 * 1024 * 1024, 'p');  // longer than any row the look holds
  struct Case {
    const char* what;
    std::string before, after;  // the transcript before and after the hand-out's offset
    std::string_view event;
    Standing standing;
    bool kept;
  };
  // Every case starts with one prompt answered. u0 roots the chain with a null parent, and the
  // cases' later rows hang off a0 or off rows after it.
  const std::string a0 = user("u0", nullptr, "first") + answer("a0", "u0");
  const Case cases[] = {
      {"a prompt's row, answered", a0, user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) +
                                             kBookkeeping + answer("a1", "h1"),
       PROMPT_EVENT, Standing::Read, true},
      {"a prompt's row, no answer yet", a0, user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) +
                                              kBookkeeping,
       PROMPT_EVENT, Standing::Unread, false},
      {"withdrawn by Escape, and the next prompt answered", a0,
       user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) + user("u2", "a0", "go on") +
           answer("a2", "u2"),
       PROMPT_EVENT, Standing::Left, false},
      {"the same, the next prompt a pasted one of 2 MiB", a0,
       user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) + user("u2", "a0", paste),
       PROMPT_EVENT, Standing::Left, false},
      {"answered, then a prompt of 2 MiB on its branch", a0,
       user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) + answer("a1", "h1") +
           user("u2", "a1", paste),
       PROMPT_EVENT, Standing::Read, true},
      {"a tool call's rows beside its result, before the offset the call", a0 + answer("c1", "a0"),
       hook("h1", "c1", "PreToolUse", T1) + user("r1", "c1", "ok") + answer("c2", "r1"), TOOL_EVENT, Standing::Read,
       true},
      {"a subagent's answer is not the conversation's", a0 + answer("c1", "a0"),
       hook("h1", "c1", "PreToolUse", T1) + user("r1", "c1", "ok") + answer("x1", "r1", /*sidechain=*/true),
       TOOL_EVENT, Standing::Unread, false},
      {"compacted away", a0,
       user("u1", "a0", "go on") + hook("h1", "u1", "UserPromptSubmit", T1) + answer("a1", "h1") +
           boundary("b", {"a1"}) + user("s", "b", "summary") + answer("a2", "s"),
       PROMPT_EVENT, Standing::Left, false},
      {"kept by the compaction", a0 + answer("c1", "a0"),
       hook("h1", "c1", "PreToolUse", T1) + user("r1", "c1", "ok") + boundary("b", {"c1", "h1", "r1"}) +
           user("s", "b", "summary"),
       TOOL_EVENT, Standing::Read, true},
      // Two calls of one answer, written before their hooks ran: the next
      // answer names the first call's result, so the second call's rows lie
      // off the chain, yet the model has them all.
      {"the second call's hook rows, off the chain", a0 + call("c1", "a0", "m1") + call("c2", "c1", "m1"),
       hook("h1", "c2", "PreToolUse", T1) + result("r2", "c2") + result("r1", "c1") + answer_of("a2", "r1", "m2"),
       TOOL_EVENT, Standing::Read, true},
      {"the first call's hook rows off the second's result", a0 + call("c1", "a0", "m1") + call("c2", "c1", "m1"),
       result("r2", "c2") + hook("h1", "r2", "PreToolUse", T1) + result("r1", "c1") + answer_of("a2", "r1", "m2"),
       TOOL_EVENT, Standing::Read, true},
      {"the calls' results not yet answered", a0 + call("c1", "a0", "m1") + call("c2", "c1", "m1"),
       hook("h1", "c2", "PreToolUse", T1) + result("r2", "c2") + result("r1", "c1"), TOOL_EVENT, Standing::Unread,
       false},
      {"the first call's rows, the second's result newest: the second call is no answer after them",
       a0 + call("c1", "a0", "m1") + call("c2", "c1", "m1"),
       hook("h1", "c1", "PreToolUse", T1) + result("r1", "c1") + result("r2", "c2"), TOOL_EVENT, Standing::Unread,
       false},
      {"the calls' rows far before the offset: nothing shows where they stand",
       a0 + call("c1", "a0", "m1") + call("c2", "c1", "m1") +
           R"({"type":"api-request-blob","sessionId":"s","blob":")" + paste + "\"}\n",
       hook("h1", "c2", "PreToolUse", T1) + result("r1", "c1") + answer_of("a2", "r1", "m2"), TOOL_EVENT,
       Standing::Unknown, true},
      {"rows that name no parent (an older host): taken at its row", a0,
       R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":"UserPromptSubmit","content":")" +
           std::string(T1) + R"("}})" + "\n",
       PROMPT_EVENT, Standing::Unknown, true},
  };
  // Each case writes its own file in a fresh temporary directory, so no case reads another's rows.
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.before + c.after);
    // Rows in before, a0 among them, only give context for where the hand-out stands. In every
    // case the row holding T1 lies after the offset, which is why found is expected true
    // throughout, including the older host's row that names no parent.
    const Look seen = look(path, c.before.size(), T1, c.event);
    EXPECT_TRUE(seen.found) << c.what;
    EXPECT_EQ(seen.standing, c.standing) << c.what;
    // Across the table, kept() is expected true exactly where the standing is Read or Unknown, and
    // false for Unread and Left.
    EXPECT_EQ(seen.kept(), c.kept) << c.what;
  }
}

// Which kept parts a conversation holds, from its transcript's start: its
// own, a fork's copies of its parent's, none after /clear, none compacted
// away, none on a withdrawn branch.
TEST(TranscriptBranches, TheConversationHoldsThePartsWhoseRowsAreInItsContext) {
  // Part 1 is a prompt whose hook row holds T1, answered from that hook row h1.
  const std::string part1 = user("u1", nullptr, "one") + hook("h1", "u1", "UserPromptSubmit", T1) + answer("a1", "h1");
  // Part 2 goes on from a1: a tool call c2 whose PreToolUse hook row holds T2, the call's result
  // r2, and the answer a2.
  const std::string part2 = answer("c2", "a1") + hook("h2", "c2", "PreToolUse", T2) + user("r2", "c2", "ok") +
                            answer("a2", "r2");
  // held is the set of tags the conversation is expected to still hold.
  struct Case {
    const char* what;
    std::string transcript;
    std::set<std::string> held;
  };
  // in_context searches from the transcript's start, so the bookkeeping rows before part 1 in the
  // fork case and the 300000-byte prompt must not hide either part. In the rewind cases, u3 with a
  // null parent drops both parts, and u3 off a1 drops only part 2.
  const Case cases[] = {
      {"both, much later", part1 + part2 + kBookkeeping + user("u3", "a2", std::string(300000, 'q')) +
                               answer("a3", "u3"),
       {T1, T2}},
      {"a fork's copy of both, and its own turn", kBookkeeping + part1 + part2 + user("u3", "a2", "fork") +
                                                      answer("a3", "u3"),
       {T1, T2}},
      {"a new conversation after /clear", user("n1", nullptr, "fresh") + answer("n2", "n1"), {}},
      {"compacted away, part 2 kept", part1 + part2 + boundary("b", {"c2", "h2", "r2"}) + user("s", "b", "summary"),
       {T2}},
      {"part 2's call withdrawn from the branch", part1 + part2 + user("u3", "a1", "again") + answer("a3", "u3"),
       {T1}},
      {"part 2 on the branch, its prompt not yet answered",
       part1 + user("u2", "a1", "two") + hook("h2", "u2", "UserPromptSubmit", T2), {T1, T2}},
      {"part 2 at the second of two calls, off the chain",
       part1 + call("c2", "a1", "m2") + call("c3", "c2", "m2") + hook("h2", "c3", "PreToolUse", T2) +
           result("r3", "c3") + result("r2", "c2") + answer_of("a2", "r2", "m3"),
       {T1, T2}},
      {"a rewind to before part 1's prompt", part1 + user("u2", "a1", "two") +
                                                 hook("h2", "u2", "UserPromptSubmit", T2) + answer("a2", "h2") +
                                                 user("u3", nullptr, "again"),
       {}},
      {"a rewind to between the parts' prompts", part1 + user("u2", "a1", "two") +
                                                     hook("h2", "u2", "UserPromptSubmit", T2) + answer("a2", "h2") +
                                                     user("u3", "a1", "again"),
       {T1}},
  };
  // As in the first test, each case gets a fresh directory holding only its own transcript.
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.transcript);
    // Both tags are asked about in every case, and the result is compared as a whole set, so a tag
    // held by mistake fails as surely as one missed.
    const auto held = in_context(path, {T1, T2});
    // Every existing regular file must give a value, even when the set in it is empty, as after
    // /clear.
    ASSERT_TRUE(held.has_value()) << c.what;
    EXPECT_EQ(*held, c.held) << c.what;
  }
  // No value is a separate outcome from an empty set: it is what a missing path and a path that is
  // a directory give.
  const test::TempDir dir;
  EXPECT_FALSE(in_context(dir.path() / "none.jsonl", {T1}).has_value()) << "no transcript";
  EXPECT_FALSE(in_context(dir.path(), {T1}).has_value()) << "no regular file";
}

}  // namespace
}  // namespace vesk::transcript_seen
