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
class Transcript {
 public:
  explicit Transcript(fs::path path) : path_(std::move(path)) {}
  const fs::path& path() const { return path_; }

  void user_prompt(const std::string& text, const std::optional<std::string>& turn = std::nullopt) {
    append({{"parentUuid", nullptr},
            {"isSidechain", false},
            {"promptId", turn.value_or(next_uuid())},
            {"type", "user"},
            {"message", {{"role", "user"}, {"content", text}}},
            {"uuid", next_uuid()},
            {"sessionId", kSession}});
  }
  void prompt_hook_kept(const std::string& out) {
    append(row({{"type", "hook_success"},
                {"hookName", "UserPromptSubmit"},
                {"toolUseID", next_uuid()},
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
    append({{"parentUuid", next_uuid()},
            {"isSidechain", false},
            {"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", ordered_json::array({{{"type", "text"}, {"text", "[Request interrupted by user for tool use]"}}})}}},
            {"uuid", next_uuid()},
            {"sessionId", kSession}});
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
    append({{"parentUuid", next_uuid()},
            {"isSidechain", false},
            {"type", "system"},
            {"subtype", "informational"},
            {"content", "UserPromptSubmit operation blocked by hook: [/plugins/guard/check]: not now"},
            {"isMeta", false},
            {"timestamp", "2026-12-15T13:58:24.731Z"},
            {"uuid", next_uuid()},
            {"level", "info"},
            {"sessionId", kSession}});
  }
  // The result the host writes, as it shuts down (the terminal closed), for
  // the tool call whose command it killed: after it, only SessionEnd.
  void shutdown_result() {
    append({{"parentUuid", next_uuid()},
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
            {"uuid", next_uuid()},
            {"sessionId", kSession}});
  }
  // The row of a SessionStart hook's output, at the session's start.
  void session_start_hook_kept() {
    append(row({{"type", "hook_additional_context"},
                {"content", ordered_json::array({"<vesk-active-perch id=\"me\">"})},
                {"hookName", "SessionStart:startup"},
                {"toolUseID", "SessionStart"},
                {"hookEvent", "SessionStart"}},
               "SessionStart hook additional context: <vesk-active-perch id=\"me\">"));
  }
  // A row of the given size the host writes after the hook (a large paste, a
  // tool's output).
  void large_user_row(size_t bytes) { user_prompt(std::string(bytes, 'p')); }
  void tool_hook_kept(const std::string& out, const std::string& context) {
    append(row({{"type", "hook_success"},
                {"hookName", "PreToolUse:Bash"},
                {"toolUseID", "toolu_01"},
                {"hookEvent", "PreToolUse"},
                {"content", ""},
                {"stdout", out},
                {"stderr", ""},
                {"exitCode", 0},
                {"command", "\"${CLAUDE_PLUGIN_ROOT}/vesk\" hook-check"},
                {"durationMs", 70}},
               ""));
    append(row({{"type", "hook_additional_context"},
                {"content", ordered_json::array({context})},
                {"hookName", "PreToolUse:Bash"},
                {"toolUseID", "toolu_01"},
                {"hookEvent", "PreToolUse"}},
               "PreToolUse:Bash hook additional context: " + context));
  }

 private:
  std::string next_uuid() { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++rows_); }

  ordered_json row(ordered_json attachment, const std::string& rendered) {
    ordered_json r{{"parentUuid", next_uuid()}, {"isSidechain", false}, {"attachment", std::move(attachment)},
                   {"type", "attachment"},      {"uuid", next_uuid()},  {"timestamp", "2026-12-15T01:50:33.612Z"}};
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
    Common c{kSession};
    c.cwd = project().string();
    c.transcript_path = transcript_->path().string();
    c.prompt_id = prompt_id_;
    return c;
  }

  // One prompt: its hook's text, which the transcript keeps unless the host
  // threw it away.
  std::string prompt(bool kept = true) {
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
    const auto r = hook("hook-check", hook_json::pre_tool_use(common()), host_env());
    EXPECT_EQ(r.code, 0);
    EXPECT_LE(r.out.size(), hook_reply::MAX_OUTPUT_BYTES);
    if (r.out.empty()) return "";
    const auto doc = nlohmann::json::parse(r.out);
    const std::string context = doc["hookSpecificOutput"]["additionalContext"];
    if (kept) transcript_->tool_hook_kept(r.out.substr(0, r.out.size() - 1), context);
    return context;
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
};

}  // namespace vesk::test
