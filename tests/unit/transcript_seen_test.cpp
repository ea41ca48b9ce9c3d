// Whether the session's transcript shows a hook's output: only an attachment
// row written after the remembered offset counts, however much the host wrote
// before it; and what else the host wrote after it tells a hand-out it threw
// away from a host whose rows are no longer what is read here.
#include "road/transcript_seen.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/child_modes.hpp"

namespace vesk::transcript_seen {
namespace {

constexpr const char* kTag = "18f14a4ff6f893b8";

std::string attachment_row(const std::string& type, const std::string& out) {
  return R"({"parentUuid":"p","isSidechain":false,"attachment":{"type":")" + type +
         R"(","hookName":"UserPromptSubmit","hookEvent":"UserPromptSubmit","content":")" + out + R"(","stdout":")" +
         out + R"(","exitCode":0},"type":"attachment","uuid":"u"})" + "\n";
}
std::string user_row(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})" + "\n";
}
std::string queue_row(const std::string& operation) {
  return R"({"type":"queue-operation","operation":")" + operation + R"(","content":"go on"})" + "\n";
}
const std::string kOurs =
    attachment_row("hook_success", std::string("<vesk_messages handout=\\\"") + kTag + "\\\">\\n</vesk_messages>");
const std::string kOtherHook = attachment_row("hook_success", "another plugin");
const std::string kInterrupt = user_row("[Request interrupted by user for tool use]");
std::string system_row(const std::string& content) {
  return R"({"type":"system","subtype":"informational","content":")" + content + R"(","level":"info"})" + "\n";
}
const std::string kBlocked = system_row("UserPromptSubmit operation blocked by hook: [/p/guard]: not now");

// What a look at the transcript `head + tail` from the end of `head` gives.
struct Want {
  bool found = false;
  bool host_rows = false;
};

TEST(TranscriptSeen, OnlyAnAttachmentRowAfterTheOffsetCountsWhereverItLies) {
  const std::string before = user_row("earlier") + kOurs;  // an older hand-out that carried the same tag
  const std::string paste(5 * 1024 * 1024, 'x');          // a row longer than any the search keeps
  struct Case {
    const char* what;
    std::string head, tail;  // the transcript before and after the remembered offset
    Want want;
  };
  const Case cases[] = {
      {"held", before, user_row("go on") + kOurs, {true, true}},
      {"held, its line end not yet written", before, kOurs.substr(0, kOurs.size() - 1), {true, true}},
      {"held behind a prompt of 5 MiB written twice", "", user_row(paste) + user_row(paste) + kOurs, {true, true}},
      {"held after a row that holds the tag but is no hook's", "", user_row(paste + kTag) + kOurs, {true, true}},
      {"dropped: only rows before the offset hold it", before, user_row("go on"), {false, false}},
      {"dropped, with another hook's row after it", before, user_row("go on") + kOtherHook, {false, true}},
      {"dropped by an interrupt", before, kInterrupt + user_row("go on"), {false, true}},
      {"dropped: the queued prompt pulled back", before, queue_row("enqueue") + queue_row("popAll"), {false, true}},
      {"a queued prompt that is still queued", before, queue_row("enqueue"), {false, false}},
      {"dropped: another hook blocked the prompt", before, kBlocked, {false, true}},
      {"a user row quoting the blocked note is no note", before, user_row("UserPromptSubmit operation blocked by hook"),
       {false, false}},
      {"another system row", before, system_row("Compacted"), {false, false}},
      {"a user row quoting the tag is no hook output", "", user_row(kTag), {false, false}},
      {"an attachment of another kind is no hook's row", "", attachment_row("file", "x"), {false, false}},
      {"a row cut off mid-write", "", kOurs.substr(0, kOurs.size() / 2), {false, false}},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.head + c.tail);
    const Look seen = look(path, c.head.size(), kTag, PROMPT_EVENT);
    EXPECT_TRUE(seen.transcript) << c.what;
    EXPECT_EQ(seen.found, c.want.found) << c.what;
    EXPECT_EQ(seen.host_rows, c.want.host_rows) << c.what;
  }
}

std::string hook_row(const std::string& type, const std::string& event, const std::string& out) {
  return R"({"type":"attachment","attachment":{"type":")" + type + R"(","hookName":")" + event +
         R"(","hookEvent":")" + event + R"(","stdout":")" + out + R"("},"uuid":"u"})" + "\n";
}
const std::string kHandOut = std::string("<vesk_messages handout=\\\"") + kTag + "\\\">";
const std::string kToolRows =
    hook_row("hook_success", "PreToolUse", kHandOut) + hook_row("hook_additional_context", "PreToolUse", kHandOut);
// What a queued prompt's row and an attached file look like when they quote
// a thrown-away hand-out.
const std::string kQueuedCommand =
    R"({"type":"attachment","attachment":{"type":"queued_command","prompt":")" + kHandOut + R"(","commandMode":"prompt"}})" "\n";
const std::string kFile = R"({"type":"attachment","attachment":{"type":"file","filename":"/p/notes.md","content":{"type":"text","file":{"content":")" +
                          kHandOut + R"("}}}})" "\n";

// Only a row of the hook that printed the hand-out, of its event, shows it.
TEST(TranscriptSeen, OnlyTheHooksOwnRowOfItsEventShowsAHandOut) {
  struct Case {
    const char* what;
    std::string rows;
    std::string_view event;
    bool found;
  };
  const Case cases[] = {
      {"a tool call's rows", kToolRows, TOOL_EVENT, true},
      {"a prompt's row", hook_row("hook_success", "UserPromptSubmit", kHandOut), PROMPT_EVENT, true},
      {"a prompt hook's row for a tool call's hand-out", hook_row("hook_success", "UserPromptSubmit", kHandOut),
       TOOL_EVENT, false},
      {"a tool call's rows for a prompt's hand-out", kToolRows, PROMPT_EVENT, false},
      {"a queued prompt quoting it", kQueuedCommand, PROMPT_EVENT, false},
      {"a queued prompt quoting it, a tool call's", kQueuedCommand, TOOL_EVENT, false},
      {"an attached file quoting it", kFile, PROMPT_EVENT, false},
      {"an attachment of no hook's type naming the event", attachment_row("file", kHandOut), PROMPT_EVENT, false},
      {"a SessionStart hook's row quoting it", hook_row("hook_additional_context", "SessionStart", kHandOut), {},
       false},
      {"either event: a tool call's rows", kToolRows, {}, true},
      {"either event: a prompt's row", hook_row("hook_success", "UserPromptSubmit", kHandOut), {}, true},
      {"either event: a queued prompt quoting it", kQueuedCommand, {}, false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, user_row("go on") + c.rows);
    EXPECT_EQ(look(path, 0, kTag, c.event).found, c.found) << c.what;
  }
}

std::string tool_result_row(const std::string& content_json) {
  return R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":)" +
         content_json + R"(,"is_error":true}]},"toolUseResult":"Error: Exit code 137"})" + "\n";
}
const std::string kShutdown = tool_result_row(
    R"("Exit code 137\n[Command was killed: it was killed while Claude Code was shutting down. Output so far: none]")");
const std::string kAnswer =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})" "\n";

// A host shutting down writes the killed call's hook rows and its result,
// and no request follows: the rows were read by nothing. A request after
// them (a resumed conversation) shows them read.
TEST(TranscriptSeen, RowsAHostShuttingDownWroteAreNotRead) {
  struct Case {
    const char* what;
    std::string after;  // after the hand-out's offset
    bool found, cut_off;
  };
  const std::string paste(2 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"the hook rows, then the shutdown result", kToolRows + kShutdown, true, true},
      {"the shutdown result, then the hook rows", kShutdown + kToolRows, true, true},
      {"the result as blocks of text",
       kToolRows + tool_result_row(R"([{"type":"text","text":"it was killed while Claude Code was shutting down"}])"),
       true, true},
      {"its line end not yet written", kToolRows + kShutdown.substr(0, kShutdown.size() - 1), true, true},
      {"then resumed and answered", kToolRows + kShutdown + user_row("go on") + kAnswer, true, false},
      {"answered, and a later call killed", kToolRows + kAnswer + kShutdown, true, false},
      {"answered after a long row", kToolRows + kShutdown + user_row(paste) + kAnswer, true, false},
      {"an earlier shutdown, resumed, then the hook rows", kShutdown + kAnswer + kToolRows, true, false},
      {"a plain result", kToolRows + tool_result_row(R"("done")"), true, false},
      {"a prompt quoting the note", kToolRows + user_row("while Claude Code was shutting down"), true, false},
      {"a file quoting the note", kToolRows + R"({"type":"attachment","attachment":{"type":"file","content":"while Claude Code was shutting down"}})" "\n",
       true, false},
      {"a user row naming an assistant is no answer",
       kToolRows + kShutdown + user_row(R"(\"type\":\"assistant\")"), true, true},
      {"no hand-out row", kShutdown, false, false},
      {"a damaged result", kToolRows + kShutdown.substr(0, kShutdown.size() / 2) + "\n", true, false},
      {"a result nested past any bound",
       kToolRows + R"({"type":"user","message":{"content":[{"type":"tool_result","content":)" +
           std::string(100000, '[') + R"("while Claude Code was shutting down")" + std::string(100000, ']') + "}]}}\n",
       true, false},
      {"a result whose content is no list",
       kToolRows + R"({"type":"user","message":{"content":{"type":"tool_result","content":"while Claude Code was shutting down"}}})" "\n",
       true, false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    const std::string before = user_row("go on") + kToolRows;  // an older hand-out with the same tag
    test::write_text_file(path, before + c.after);
    const Look seen = look(path, before.size(), kTag, TOOL_EVENT);
    EXPECT_EQ(seen.found, c.found) << c.what;
    EXPECT_EQ(seen.cut_off, c.cut_off) << c.what;
  }
}

// Whether the host wrote any row of its own before a point: it then writes
// them, and stops at the first.
TEST(TranscriptSeen, TracesOfTheHostBeforeAPoint) {
  struct Case {
    const char* what;
    std::string head, tail;  // before the point, and after it
    bool traces;
  };
  const std::string paste(2 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"a SessionStart hook's row", kOtherHook + user_row("go on"), "", true},
      {"an earlier hand-out's row, behind a large paste", user_row(paste) + kOurs, "", true},
      {"a blocked prompt's note", user_row("go on") + kBlocked, "", true},
      {"an interrupt's note", kInterrupt, "", true},
      {"prompts and answers only", user_row("go on") + user_row("and on"), "", false},
      {"a row only after the point", user_row("go on"), kOtherHook, false},
      {"a row cut at the point", kOtherHook.substr(0, kOtherHook.size() - 3), kOtherHook.substr(kOtherHook.size() - 3),
       false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.head + c.tail);
    EXPECT_EQ(traces(path, c.head.size()), c.traces) << c.what;
  }
  const test::TempDir dir;
  EXPECT_FALSE(traces(dir.path() / "none.jsonl", 100));
  EXPECT_FALSE(traces(dir.path(), 100)) << "a directory";
}

TEST(TranscriptSeen, SizeAndFilesThatAreNoTranscript) {
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  EXPECT_EQ(size_now(path), 0u);
  EXPECT_FALSE(look(path, 0, kTag, PROMPT_EVENT).transcript);
  EXPECT_FALSE(look(dir.path(), 0, kTag, PROMPT_EVENT).transcript) << "a directory";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(look(fifo, 0, kTag, PROMPT_EVENT).transcript) << "never blocks on a FIFO";

  // Written anew since the offset was taken: read from its start.
  test::write_text_file(path, kOurs);
  EXPECT_EQ(size_now(path), kOurs.size());
  EXPECT_TRUE(look(path, kOurs.size() + 1000, kTag, PROMPT_EVENT).found);
  EXPECT_FALSE(look(path, 0, "", PROMPT_EVENT).found) << "an empty tag matches nothing";
}

// A prompt hook whose turn the transcript already names was typed while that
// turn ran; a new prompt's own rows come only after its hooks began.
TEST(TranscriptSeen, APromptsTurnIsNamedOnlyByRowsWrittenBeforeItsHook) {
  constexpr const char* kTurn = "a076927e-f69a-4756-ace7-ad833efcc504";
  const std::string ours = std::string(R"({"parentUuid":null,"promptId":")") + kTurn + R"(","type":"user"})" + "\n";
  const std::string other = R"({"parentUuid":null,"promptId":"f075bc80-8d2c-4561-b098-795f680eb14e"})" "\n";
  // The needle begins 10 bytes before the end of the first read.
  const std::string straddling = std::string(64 * 1024 - 30, 'x') + "\n" + ours;
  struct Case {
    const char* what;
    std::string before, after;  // the transcript before and after the hook's offset
    std::string id;
    bool named;
  };
  const Case cases[] = {
      {"the running turn's rows", ours + user_row("tool result"), "", kTurn, true},
      {"split between two reads", straddling, "", kTurn, true},
      {"only after the hook began: a new prompt's own rows", other, ours, kTurn, false},
      {"another turn's rows", other, "", kTurn, false},
      {"no id", ours, "", "", false},
      {"an id JSON would escape", R"({"promptId":"a\"b"})" "\n", "", "a\"b", false},
      {"farther back than a turn writes",
       ours + std::string(MAX_TURN_LOOKBACK, 'x') + "\n", "", kTurn, false},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    test::write_text_file(path, c.before + c.after);
    EXPECT_EQ(names_turn(path, c.before.size(), c.id), c.named) << c.what;
  }
  const test::TempDir dir;
  EXPECT_FALSE(names_turn(dir.path() / "none.jsonl", 100, kTurn)) << "no transcript";
  EXPECT_FALSE(names_turn(dir.path(), 100, kTurn)) << "a directory";
}

// Whether a failed run's prompt stayed in the session: only a user row after
// the offset whose text holds the prompt, as a string or a text block,
// whatever else the row holds and however large; a damaged or planted row
// holds nothing, and nothing blocks.
TEST(TranscriptSeen, APromptIsKeptOnlyInAUserRowAfterTheOffset) {
  const std::string prompt = R"(<EVENT type="msg" from="bob">ask:m1 "é"</EVENT>)";
  const std::string escaped = R"(<EVENT type=\"msg\" from=\"bob\">ask:m1 \"é\"</EVENT>)";
  const std::string as_escapes = R"(\u003cEVENT type=\"msg\" from=\"bob\"\u003eask:m1 \"\u00e9\"\u003c/EVENT\u003e)";
  const std::string earlier = user_row("an earlier prompt");
  const auto row_of = [](const std::string& type, const std::string& message) {
    return R"({"type":")" + type + R"(","message":)" + message + "}\n";
  };
  const auto blocks = [](const std::string& list) { return R"({"role":"user","content":[)" + list + "]}"; };
  // Self's alarms sent beside the message, as the CLI writes them: far more
  // than the message, a quote a byte written in four.
  std::string alarms = "\\n[PASSIVE_CONTEXT kind=\\\"OUTSTANDING_PULSES\\\"]\\n  epoch 9: \\\"";
  for (int i = 0; i < 300000; ++i) alarms += "\\\\\\\"";
  alarms += "\\\"\\n[/PASSIVE_CONTEXT]";
  const struct {
    const char* what;
    std::string tail;
    bool kept;
  } cases[] = {
      {"its user row", user_row(escaped + "\\n[PASSIVE_CONTEXT]"), true},
      {"its user row, with the alarms sent beside it", user_row(escaped + alarms), true},
      {"its user row, of many MiB", user_row(escaped + std::string(40 << 20, 'x')), true},
      {"its user row, written with escapes", user_row(as_escapes), true},
      {"a text block", row_of("user", blocks(R"({"type":"text","text":")" + escaped + R"("})")), true},
      {"a text block whose type comes after its text",
       row_of("user", blocks(R"({"x":1},{"text":")" + escaped + R"(","type":"text"})")), true},
      {"the type after the message", R"({"message":{"role":"user","content":")" + escaped + R"("},"type":"user"})" "\n",
       true},
      {"the last row, without its line end", user_row(escaped).substr(0, user_row(escaped).size() - 1), true},
      {"another prompt", user_row("ask:m2"), false},
      {"the prompt cut in two blocks",
       row_of("user", blocks(R"({"type":"text","text":"<EVENT type=\"msg\""},{"type":"text","text":" from=\"bob\">ask:m1 \"é\"</EVENT>"})")),
       false},
      {"an assistant row", row_of("assistant", R"({"role":"assistant","content":")" + escaped + R"("})"), false},
      {"an attachment row", attachment_row("hook_success", escaped), false},
      {"a block of another type", row_of("user", blocks(R"({"type":"image","text":")" + escaped + R"("})")), false},
      {"a block named text twice, the last without it",
       row_of("user", blocks(R"({"type":"text","text":")" + escaped + R"(","text":"x"})")), false},
      {"a type named twice, the last not user",
       R"({"type":"user","message":{"role":"user","content":")" + escaped + R"("},"type":"queue-operation"})" "\n",
       false},
      {"a type named twice, the last no text",
       R"({"type":"user","message":{"role":"user","content":")" + escaped + R"("},"type":5})" "\n", false},
      {"a block's text named twice, the last no text",
       row_of("user", blocks(R"({"type":"text","text":")" + escaped + R"(","text":null})")), false},
      {"a message named twice, the last without it",
       R"({"type":"user","message":{"content":")" + escaped + R"("},"message":{"content":"x"}})" "\n", false},
      {"a message named twice, the last with no content",
       R"({"type":"user","message":{"content":")" + escaped + R"("},"message":{"role":"user"}})" "\n", false},
      {"content named twice, the last without it",
       R"({"type":"user","message":{"content":")" + escaped + R"(","content":[]}})" "\n", false},
      {"the prompt in the message's other text", R"({"type":"user","message":{"role":")" + escaped + R"(","content":"x"}})" "\n",
       false},
      {"a damaged row", R"({"type":"user","message":{"role":"user","content":")" + escaped + "\n", false},
      {"a user row torn after its message (the CLI killed as it wrote it), the last",
       R"({"type":"user","message":{"role":"user","content":")" + escaped + R"("},"promptId":"4)", false},
      {"a user row torn after its message, the next run's row on its line",
       R"({"type":"user","message":{"role":"user","content":")" + escaped + R"("},"promptId":"4)" + user_row("x"),
       false},
      {"a row with bytes that are no UTF-8", user_row(escaped + "\xFF"), false},
      {"a row cut after its prompt, of many MiB",
       R"({"type":"user","message":{"role":"user","content":")" + escaped + std::string(20 << 20, 'x') + "\n", false},
      {"a row nested past the cap", std::string(100000, '[') + "\n" + user_row("x"), false},
  };
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  for (const auto& c : cases) {
    test::write_text_file(path, user_row(escaped) + earlier + c.tail);
    EXPECT_EQ(holds_prompt(path, user_row(escaped).size(), prompt, prompt.size() + alarms.size()), c.kept) << c.what;
  }
  // Written anew since the offset was taken: read from its start.
  test::write_text_file(path, user_row(escaped));
  EXPECT_TRUE(holds_prompt(path, 1 << 20, prompt, prompt.size()));
  EXPECT_FALSE(holds_prompt(path, 0, "", 0)) << "an empty prompt";
  EXPECT_FALSE(holds_prompt(dir.path() / "none.jsonl", 0, prompt, prompt.size()));
  EXPECT_FALSE(holds_prompt(dir.path(), 0, prompt, prompt.size())) << "a directory";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(holds_prompt(fifo, 0, prompt, prompt.size())) << "never blocks on a FIFO";
}

// A run that compacted the session wrote its boundary row after the offset:
// a whole `system` row of subtype compact_boundary, whatever comes around
// it. One before the offset, a torn one (the CLI killed as it wrote it), or
// any other row that quotes the subtype is no compaction of this run.
TEST(TranscriptSeen, ACompactionIsAWholeBoundaryRowAfterTheOffset) {
  const std::string boundary =
      R"({"parentUuid":null,"logicalParentUuid":"a1","type":"system","subtype":"compact_boundary",)"
      R"("content":"Conversation compacted","uuid":"b1","compactMetadata":{"trigger":"auto","preTokens":398000}})"
      "\n";
  const std::string summary = R"({"parentUuid":"b1","type":"user","message":{"role":"user","content":"This )"
                              R"(session is being continued"},"isCompactSummary":true,"uuid":"s1"})" "\n";
  const std::string earlier = user_row("earlier") + boundary + summary;
  const struct {
    const char* what;
    std::string tail;
    bool compacted;
  } cases[] = {
      {"its boundary and summary", user_row("ask") + boundary + summary, true},
      {"its boundary after a row of many MiB", user_row(std::string(3 << 20, 'x')) + boundary, true},
      {"its boundary, the last row without its line end", boundary.substr(0, boundary.size() - 1), true},
      {"no boundary after the offset", user_row("ask") + R"({"type":"assistant","message":{"content":"ok"}})" "\n",
       false},
      {"a torn boundary, the last", boundary.substr(0, boundary.size() / 2), false},
      {"a torn boundary, the next row on its line", boundary.substr(0, boundary.size() - 3) + user_row("x"), false},
      {"a prompt that quotes one", user_row(R"(\"type\":\"system\",\"subtype\":\"compact_boundary\")"), false},
      {"a system row of another subtype", system_row("compact_boundary"), false},
      {"the subtype on a row of another type",
       R"({"type":"user","subtype":"compact_boundary","message":{"content":"x"}})" "\n", false},
  };
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  for (const auto& c : cases) {
    test::write_text_file(path, earlier + c.tail);
    EXPECT_EQ(compacted_since(path, earlier.size()), c.compacted) << c.what;
  }
  // Written anew since the offset was taken: read from its start.
  test::write_text_file(path, boundary);
  EXPECT_TRUE(compacted_since(path, 1 << 20));
  EXPECT_FALSE(compacted_since(dir.path() / "none.jsonl", 0));
  EXPECT_FALSE(compacted_since(dir.path(), 0)) << "a directory";
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(compacted_since(fifo, 0)) << "never blocks on a FIFO";
}

// A failed run writes its prompt twice before its row ends: a row further
// on than MAX_GROWTH and twice six bytes for each byte the run was sent was
// not written by that run, and is not read (here past a sparse stretch).
TEST(TranscriptSeen, AKeptPromptIsLookedForNoFurtherThanTheRunCouldWrite) {
  const std::string prompt = "<EVENT>ask:m1</EVENT>";
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  const uint64_t gap = MAX_GROWTH + (uint64_t{1} << 20);
  {
    std::ofstream out(path);
  }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(gap)), 0);
  {
    std::ofstream out(path, std::ios::app);
    out << "\n" << user_row(prompt);
  }
  EXPECT_FALSE(holds_prompt(path, 0, prompt, prompt.size()));
  EXPECT_TRUE(holds_prompt(path, 0, prompt, (1 << 20) / 12 + prompt.size()));
}

// The row that holds the prompt is walked as it streams by, never held: a
// row of 64 MiB (all the run was sent beside the message) is searched in a
// fresh process whose memory grows by far less than the row.
TEST(TranscriptSeen, ARowOfAnySizeIsSearchedInMemoryFarBelowItsSize) {
  const std::string prompt = "<EVENT>ask:m1</EVENT>";
  const std::string beside(64 << 20, 'x');
  const test::TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  test::write_text_file(path, user_row(prompt + beside) + user_row("later"));
  subprocess::EnvList env = subprocess::env_with(test::kChildModeVar, "holds-prompt");
  env.emplace_back("VESK_UNIT_CHILD_FILE", path.native());
  env.emplace_back("VESK_UNIT_CHILD_TEXT", prompt);
  env.emplace_back("VESK_UNIT_CHILD_BYTES", std::to_string(prompt.size() + beside.size()));
  const auto run = subprocess::spawn_capture_no_inherit(subprocess::self_exe(), {}, env);
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr : run.error().message);
  const size_t space = run->stdout.find(' ');
  EXPECT_EQ(run->stdout.substr(space + 1), "kept");
  EXPECT_LT(std::stoul(run->stdout.substr(0, space)), 8u * 1024) << run->stdout << " KiB";
}

}  // namespace
}  // namespace vesk::transcript_seen
