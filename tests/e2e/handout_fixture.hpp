// The hooks' hand-out as the host runs them, with the host's transcript
// beside them: a fixture whose session's hooks run the real executable and
// whose transcript the test writes as the host does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/hook_fixture.hpp"
#include "hooks/hook_reply.hpp"
#include "road/envelope.hpp"
#include "support/files.hpp"

namespace vesk::test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using hook_json::Common;

inline constexpr const char* kSession = "3f6d2852-9815-4dff-8196-83877115d73f";

// The session's transcript as the host writes it: one JSON row a line, each
// row of a turn naming it (`promptId`), the prompt's `user` row once its
// hooks have begun, and the `attachment` rows that keep what a hook printed.
// Every row names its parent: the conversation's newest row, but for a tool
// call's hook rows and its result, which both name the answer that made the
// call (the hook rows hang beside the result), and an answer of several
// calls, one row a call, whose other calls' rows lie off the chain. A prompt
// withdrawn before the answer began leaves a branch the next prompt does not
// go on from.
class Transcript {
 public:
  explicit Transcript(fs::path path) : path_(std::move(path)) {}
  const fs::path& path() const { return path_; }
  // A fork's transcript at `path`, which begins with a copy of these rows
  // (their ids kept): it goes on from where this one stands.
  Transcript forked_to(fs::path path) const {
    Transcript fork = *this;
    fork.path_ = std::move(path);
    return fork;
  }

  void user_prompt(const std::string& text, const std::optional<std::string>& turn = std::nullopt) {
    const std::string uuid = next_uuid();
    append({{"parentUuid", parent()},
            {"isSidechain", false},
            {"promptId", turn.value_or(next_uuid())},
            {"type", "user"},
            {"message", {{"role", "user"}, {"content", text}}},
            {"uuid", uuid},
            {"sessionId", kSession}});
    prompt_parent_ = leaf_;
    prompts_.emplace_back(leaf_, context_.size());
    leaf_ = uuid;
    context_at_prompt_ = context_.size();
  }
  // The prompts written so far (a compaction's summary counts as one).
  size_t prompts() const { return prompts_.size(); }
  // A rewind (Escape twice, a prompt picked, "Restore conversation") to
  // before prompt `i` (0 the first): the host writes nothing, and the next
  // prompt names that prompt's parent; what came after it leaves the context.
  void rewind_to_before(size_t i) {
    leaf_ = prompts_.at(i).first;
    last_answer_ = leaf_;  // the turn before that prompt had ended
    context_.resize(prompts_.at(i).second);
  }
  // The model's answer: a request carried every row before it on its
  // branch. `calls`: the answer makes a tool call, whose hook rows and
  // result name it.
  void answer(bool calls = false) {
    const std::string uuid = next_uuid();
    ordered_json content = ordered_json::array();
    if (calls) {
      content.push_back({{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"}, {"input", {{"command", "true"}}}});
    } else {
      content.push_back({{"type", "text"}, {"text", "done"}});
    }
    append({{"parentUuid", parent()},
            {"isSidechain", false},
            {"message", {{"id", "msg_" + std::to_string(++messages_)}, {"role", "assistant"}, {"content", content}}},
            {"type", "assistant"},
            {"uuid", uuid},
            {"sessionId", kSession}});
    leaf_ = uuid;
    last_answer_ = uuid;
    if (calls) call_ = uuid;
  }
  // An answer of `n` tool calls: one `assistant` row a call, all of one API
  // message, each naming the one before. Their rows follow by call_hook_kept
  // and call_result, and the next answer names the first call's result
  // (go_on_from).
  void answer_calls(size_t n) {
    const std::string message = "msg_" + std::to_string(++messages_);
    calls_.clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string uuid = next_uuid();
      append({{"parentUuid", parent()},
              {"isSidechain", false},
              {"message",
               {{"id", message},
                {"role", "assistant"},
                {"content", ordered_json::array({{{"type", "tool_use"},
                                                  {"id", call_id(i)},
                                                  {"name", "Bash"},
                                                  {"input", {{"command", "true"}}}}})}}},
              {"type", "assistant"},
              {"uuid", uuid},
              {"sessionId", kSession}});
      calls_.push_back(uuid);
      leaf_ = uuid;
    }
    last_answer_ = leaf_;
    call_ = calls_.front();
  }
  // The rows of call `i` of that answer: its row, and its hook rows naming
  // `parent` (its own row, or another call's result when its hooks finish
  // later), which the model has.
  const std::string& call_row(size_t i) const { return calls_.at(i); }
  void call_hook_kept(size_t i, const std::string& parent, const std::string& out, const std::string& context) {
    write_call_hook(parent, call_id(i), out, context);
  }
  // Call `i`'s result, naming its own row (`rejected`: the user pressed
  // Escape during it); its id.
  std::string call_result(size_t i, bool rejected = false) {
    const std::string uuid = next_uuid();
    const std::string text = rejected ? "The user doesn't want to proceed with this tool use." : "ok";
    append({{"parentUuid", calls_.at(i)},
            {"isSidechain", false},
            {"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", ordered_json::array({{{"type", "tool_result"}, {"content", text}, {"tool_use_id", call_id(i)}}})}}},
            {"uuid", uuid},
            {"toolUseResult", text},
            {"sourceToolAssistantUUID", calls_.at(i)},
            {"sessionId", kSession}});
    return uuid;
  }
  // The conversation goes on from `uuid` (the next row names it).
  void go_on_from(const std::string& uuid) { leaf_ = uuid; }
  // The previous turn ended with the model's answer, unless it already did.
  void turn_answered() {
    if (!leaf_.empty() && leaf_ != last_answer_) answer();
  }
  // Escape or Ctrl-C before the answer began: the host puts the prompt back
  // into the input, writes nothing, and the next prompt names the withdrawn
  // one's parent.
  void withdraw_prompt() {
    leaf_ = prompt_parent_;
    context_.resize(context_at_prompt_);
  }
  // A compaction: a boundary with no parent that keeps `kept` of the rows
  // before it, and the summary after it.
  void compacted(const std::vector<std::string>& kept = {}) {
    const std::string boundary = next_uuid();
    append({{"parentUuid", nullptr},
            {"logicalParentUuid", leaf_},
            {"isSidechain", false},
            {"type", "system"},
            {"subtype", "compact_boundary"},
            {"content", "Conversation compacted"},
            {"compactMetadata",
             {{"trigger", "auto"}, {"preservedMessages", {{"uuids", kept}}}}},
            {"uuid", boundary},
            {"sessionId", kSession}});
    leaf_ = boundary;
    std::erase_if(context_, [&](const auto& block) {
      return std::find(kept.begin(), kept.end(), block.first) == kept.end();
    });
    user_prompt("This session is being continued from a previous conversation that ran out of context.");
  }
  // The rows of the newest tool call (its answer, hook rows and result): a
  // compaction in the middle of a turn keeps them.
  const std::vector<std::string>& last_call_rows() const { return last_call_rows_; }
  // What the hooks printed that the model has, in the order it got it, as
  // the host keeps it: a withdrawn prompt takes its hook's output with it,
  // and a compaction keeps only the rows it lists.
  std::vector<std::string> context() const {
    std::vector<std::string> out;
    for (const auto& block : context_) out.push_back(block.second);
    return out;
  }
  void prompt_hook_kept(const std::string& out) {
    const std::string tool_use = next_uuid();
    context_.emplace_back(next_id(), out);
    append(row(parent(), {{"type", "hook_success"},
                {"hookName", "UserPromptSubmit"},
                {"toolUseID", tool_use},
                {"hookEvent", "UserPromptSubmit"},
                {"content", out},
                {"stdout", out},
                {"stderr", ""},
                {"exitCode", 0},
                {"command", "\"${CLAUDE_PLUGIN_ROOT}/vesk\" hook-prompt"},
                {"durationMs", 70}},
               "UserPromptSubmit hook success: " + out));
  }
  // The host's note when the user interrupts a turn: the output of the hooks
  // that were running, or of the tool call, is thrown away.
  void interrupted() {
    const std::string uuid = next_uuid();
    append({{"parentUuid", parent()},
            {"isSidechain", false},
            {"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", ordered_json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}})}}},
            {"uuid", uuid},
            {"sessionId", kSession}});
    leaf_ = uuid;
  }
  // The user pulls the queued prompts back into the input: their hooks'
  // output goes with them.
  void pulled_back() {
    append({{"type", "queue-operation"},
            {"operation", "popAll"},
            {"timestamp", "2026-12-15T13:58:24.731Z"},
            {"sessionId", kSession},
            {"content", "queued"}});
  }
  // The host's note when another plugin's UserPromptSubmit hook blocks the
  // prompt: what ours printed is thrown away with it.
  void blocked() {
    const std::string uuid = next_uuid();
    append({{"parentUuid", parent()},
            {"isSidechain", false},
            {"type", "system"},
            {"subtype", "informational"},
            {"content", "UserPromptSubmit operation blocked by hook: [/plugins/guard/check]: not now"},
            {"isMeta", false},
            {"timestamp", "2026-12-15T13:58:24.731Z"},
            {"uuid", uuid},
            {"level", "info"},
            {"sessionId", kSession}});
    leaf_ = uuid;
  }
  // The result the host writes, as it shuts down (the terminal closed), for
  // the tool call whose command it killed: after it, only SessionEnd.
  void shutdown_result() {
    const std::string uuid = next_uuid();
    append({{"parentUuid", call_parent()},
            {"isSidechain", false},
            {"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", ordered_json::array({{{"type", "tool_result"},
                                                {"content",
                                                 "Exit code 137\n[Command interrupted: it was killed while Claude "
                                                 "Code was shutting down]"},
                                                {"is_error", true},
                                                {"tool_use_id", "toolu_01"}}})}}},
            {"toolUseResult", "Error: Exit code 137"},
            {"uuid", uuid},
            {"sessionId", kSession}});
    leaf_ = uuid;
  }
  // The row of a SessionStart hook's output, at the session's start.
  void session_start_hook_kept() {
    append(row(parent(), {{"type", "hook_additional_context"},
                {"content", ordered_json::array({"<vesk-active-perch id=\"me\">"})},
                {"hookName", "SessionStart:startup"},
                {"toolUseID", "SessionStart"},
                {"hookEvent", "SessionStart"}},
               "SessionStart hook additional context: <vesk-active-perch id=\"me\">"));
  }
  // A row of the given size the host writes after the hook (a large paste, a
  // tool's output).
  void large_user_row(size_t bytes) { user_prompt(std::string(bytes, 'p')); }
  // A tool call's hook rows, beside the call's result: both name the answer
  // that made the call.
  void tool_hook_kept(const std::string& out, const std::string& context) {
    const std::string first = write_call_hook(call_parent(), "toolu_01", out, context);
    last_call_rows_ = {call_, first, last_id()};
    tool_result();
    last_call_rows_.push_back(leaf_);
  }
  // The call's result, which names the answer that made the call.
  void tool_result() {
    const std::string uuid = next_uuid();
    append({{"parentUuid", call_parent()},
            {"isSidechain", false},
            {"type", "user"},
            {"message",
             {{"role", "user"},
              {"content",
               ordered_json::array({{{"type", "tool_result"}, {"content", "ok"}, {"tool_use_id", "toolu_01"}}})}}},
            {"uuid", uuid},
            {"toolUseResult", "ok"},
            {"sourceToolAssistantUUID", call_parent()},
            {"sessionId", kSession}});
    leaf_ = uuid;
  }

 private:
  std::string id_of(int n) const { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + n); }
  static std::string call_id(size_t i) { return "toolu_0" + std::to_string(i + 1); }
  std::string next_uuid() { return id_of(++rows_); }
  std::string next_id() const { return id_of(rows_ + 1); }  // the id next_uuid gives next
  std::string last_id() const { return id_of(rows_); }       // the id it gave last
  ordered_json parent() const { return leaf_.empty() ? ordered_json(nullptr) : ordered_json(leaf_); }
  ordered_json call_parent() const { return call_.empty() ? parent() : ordered_json(call_); }

  // A tool call's hook rows (`hook_success`, then `hook_additional_context`
  // naming it) under `parent`, which the model has; the first one's id.
  std::string write_call_hook(const ordered_json& parent, const std::string& call, const std::string& out,
                              const std::string& context) {
    const std::string first = next_uuid();
    context_.emplace_back(first, context);
    append(row(parent, {{"type", "hook_success"},
                {"hookName", "PreToolUse:Bash"},
                {"toolUseID", call},
                {"hookEvent", "PreToolUse"},
                {"content", ""},
                {"stdout", out},
                {"stderr", ""},
                {"exitCode", 0},
                {"command", "\"${CLAUDE_PLUGIN_ROOT}/vesk\" hook-check"},
                {"durationMs", 70}},
               "", first));
    append(row(first, {{"type", "hook_additional_context"},
                {"content", ordered_json::array({context})},
                {"hookName", "PreToolUse:Bash"},
                {"toolUseID", call},
                {"hookEvent", "PreToolUse"}},
               "PreToolUse:Bash hook additional context: " + context, next_uuid()));
    return first;
  }

  // An attachment row named `uuid` (a new one when empty) under `parent`; a
  // hook's prompt row goes on the conversation's branch.
  ordered_json row(const ordered_json& parent, ordered_json attachment, const std::string& rendered,
                   std::string uuid = {}) {
    const bool on_branch = uuid.empty();
    if (uuid.empty()) uuid = next_uuid();
    if (on_branch) leaf_ = uuid;
    ordered_json r{{"parentUuid", parent}, {"isSidechain", false}, {"attachment", std::move(attachment)},
                   {"type", "attachment"}, {"uuid", uuid},       {"timestamp", "2026-12-15T01:50:33.612Z"}};
    if (!rendered.empty()) {
      r["rendered"] = ordered_json::array({{{"content", "<system-reminder>\n" + rendered + "\n</system-reminder>"}}});
      r["renderedRole"] = "system";
    }
    r["sessionId"] = kSession;
    return r;
  }

  void append(const ordered_json& r) {
    std::string text = fs::exists(path_) ? read_text_file(path_) : std::string();
    write_text_file(path_, text + r.dump() + "\n");
  }

  fs::path path_;
  int rows_ = 0;
  std::string leaf_;           // the conversation's newest row
  std::string prompt_parent_;  // the parent of the newest prompt
  std::string call_;           // the answer that made the newest tool call
  std::string last_answer_;    // the newest answer
  std::vector<std::pair<std::string, std::string>> context_;  // hook rows the model has: id, output
  size_t context_at_prompt_ = 0;
  std::vector<std::string> last_call_rows_;
  std::vector<std::pair<std::string, size_t>> prompts_;  // each prompt's parent, and context_'s size then
  int messages_ = 0;                // the API messages of the answers so far
  std::vector<std::string> calls_;  // the rows of the newest answer's calls
};

class HookHandout : public HookTest {
 protected:
  void SetUp() override {
    perch("me", "listener", kSession);
    transcript_.emplace(host().write_transcript(project(), kSession, ""));
  }

  // The host's hook environment: CLAUDE_PID names the session's process,
  // which this test stands in for.
  ChildEnv host_env() const {
    auto e = env();
    e.set.push_back({"CLAUDE_PID", self_pid()});
    return e;
  }
  Common common() const {
    Common c{session_};
    c.cwd = project().string();
    c.transcript_path = transcript_->path().string();
    c.prompt_id = prompt_id_;
    return c;
  }

  // One prompt: its hook's text, which the transcript keeps unless the host
  // threw it away.
  std::string prompt(bool kept = true) {
    transcript_->turn_answered();
    const auto r = hook("hook-prompt", hook_json::user_prompt_submit(common(), "go on"), host_env());
    EXPECT_EQ(r.code, 0);
    EXPECT_LE(r.out.size(), hook_reply::MAX_OUTPUT_BYTES);
    transcript_->user_prompt("go on", prompt_id_);
    if (r.out.empty()) return "";
    if (kept) transcript_->prompt_hook_kept(r.out);
    return r.out.substr(0, r.out.size() - 1);
  }

  // A prompt typed while the turn runs: the host queues it and runs its hook
  // at once, with the running turn's id; what the hook printed is the
  // caller's to keep (with the call's result) or to lose (pulled back).
  std::string queued_prompt() {
    const auto r = hook("hook-prompt", hook_json::user_prompt_submit(common(), "queued"), host_env());
    EXPECT_EQ(r.code, 0);
    return r.out;
  }

  // One tool call: its hook's additionalContext, which the transcript keeps
  // unless the host threw it away (the user interrupted the call).
  std::string tool_call(bool kept = true) {
    transcript_->answer(/*calls=*/true);
    const auto r = hook("hook-check", hook_json::pre_tool_use(common()), host_env());
    EXPECT_EQ(r.code, 0);
    EXPECT_LE(r.out.size(), hook_reply::MAX_OUTPUT_BYTES);
    if (r.out.empty()) return "";
    const auto doc = nlohmann::json::parse(r.out);
    const std::string context = doc["hookSpecificOutput"]["additionalContext"];
    if (kept) transcript_->tool_hook_kept(r.out.substr(0, r.out.size() - 1), context);
    return context;
  }

  // The turn's last answer, then its Stop hook.
  void turn_ends() {
    transcript_->turn_answered();
    EXPECT_EQ(hook("hook-check", hook_json::stop(common()), host_env()).code, 0);
  }

  // How many times `body` is a message's whole body among the blocks.
  static int count_in(const std::vector<std::string>& blocks, const std::string& body) {
    int n = 0;
    for (const auto& block : blocks) {
      for (size_t at = block.find(">" + body + "<"); at != std::string::npos; at = block.find(">" + body + "<", at + 1)) {
        ++n;
      }
    }
    return n;
  }

  std::vector<std::string> bodies_of(const std::vector<std::string>& lines) const {
    std::vector<std::string> bodies;
    for (const auto& line : lines) {
      const auto event = envelope::read_event(line, envelope::TYPE_MSG);
      bodies.push_back(event ? event->body : "(not an event: " + line + ")");
    }
    return bodies;
  }

  std::optional<Transcript> transcript_;
  std::optional<std::string> prompt_id_;  // the prompt whose turn the hooks run in
  std::string session_ = kSession;        // the conversation the hooks run in
};

}  // namespace vesk::test
