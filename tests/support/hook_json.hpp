// The JSON objects the agent CLI writes to a hook's standard input, built the
// way the host builds them, for tests that play the host.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::test::hook_json {

struct Common {
  std::string session_id;
  std::string cwd = "/tmp";
  std::string transcript_path;
  std::optional<std::string> agent_id;    // set when a subagent raised the event
  std::optional<std::string> agent_type;  // set for agent-mode sessions
  // The host names the prompt whose turn a hook runs in (a prompt's hook and
  // every hook of its turn).
  std::optional<std::string> prompt_id;
};

inline nlohmann::ordered_json base(const std::string& event, const Common& c) {
  nlohmann::ordered_json j;
  j["session_id"] = c.session_id;
  j["transcript_path"] = c.transcript_path.empty() ? "/tmp/" + c.session_id + ".jsonl" : c.transcript_path;
  j["cwd"] = c.cwd;
  if (c.prompt_id) j["prompt_id"] = *c.prompt_id;
  j["hook_event_name"] = event;
  if (c.agent_id) j["agent_id"] = *c.agent_id;
  if (c.agent_type) j["agent_type"] = *c.agent_type;
  return j;
}

// source: "startup", "clear", "compact", "resume" or "fork".
inline std::string session_start(const Common& c, const std::string& source = "startup") {
  auto j = base("SessionStart", c);
  j["source"] = source;
  return j.dump();
}

inline std::string pre_tool_use(const Common& c, const std::string& tool = "Bash") {
  auto j = base("PreToolUse", c);
  j["tool_name"] = tool;
  j["tool_input"] = {{"command", "ls"}};
  return j.dump();
}

inline std::string user_prompt_submit(const Common& c, const std::string& prompt = "hello") {
  auto j = base("UserPromptSubmit", c);
  j["prompt"] = prompt;
  return j.dump();
}

inline std::string stop(const Common& c) {
  auto j = base("Stop", c);
  j["stop_hook_active"] = false;
  return j.dump();
}

// The interactive host's event when a turn's model call failed.
inline std::string stop_failure(const Common& c, const std::string& error = "server_error") {
  auto j = base("StopFailure", c);
  j["error"] = error;
  j["last_assistant_message"] = "API Error: Repeated 529 Overloaded errors.";
  return j.dump();
}

// reason: "clear", "prompt_input_exit", "other", ...
inline std::string session_end(const Common& c, const std::string& reason = "other") {
  auto j = base("SessionEnd", c);
  j["reason"] = reason;
  return j.dump();
}

inline std::string idle_notification(const Common& c) {
  auto j = base("Notification", c);
  j["message"] = "Claude is waiting for your input";
  j["notification_type"] = "idle_prompt";
  return j.dump();
}

inline std::string subagent(const std::string& event, const Common& c) { return base(event, c).dump(); }

}  // namespace vesk::test::hook_json
