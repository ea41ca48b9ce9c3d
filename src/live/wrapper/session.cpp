// The Psyche's turns: the inner poll, the Claude runs of its session, the
// delivery of its markers, and the clean-up after the loop.
#include <unistd.h>

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/mod.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/context.hpp"
#include "live/context_history.hpp"
#include "live/start.hpp"
#include "vesk/poll_envelope.hpp"
#include "vesk/soft_stop.hpp"

namespace vesk::wrapper {
namespace {

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The inner poll waits at most its pulse period; this margin only catches a
// poll that hangs for good.
constexpr std::chrono::seconds POLL_MARGIN{10 * 60};

}  // namespace

std::optional<std::pair<int32_t, std::string>> WrapperState::poll_psyche() {
  const uint64_t interval = select_pulse_period();
  win_spawn::Command cmd{exe,
                         {"poll", psyche_id, "listen", "--psyche", "--pulse-interval", std::to_string(interval), "--once"},
                         win_spawn::env_with(handoff::UNDER_WRAPPER_ENV, "1"),
                         std::nullopt};
  const uint64_t cap = std::min<uint64_t>(interval, 365ULL * 86400);
  cmd.time_limit = std::chrono::seconds(static_cast<int64_t>(cap)) + POLL_MARGIN;
  auto out = deps_.run_child(cmd);
  if (!out) {
    log(fmt::format("poll spawn FAILED: {}", out.error().message));
    return std::nullopt;
  }
  log(fmt::format("poll exited code={} stderr={}", out->exit_code, trimmed(utf8::lossy(out->stderr))));
  return std::make_pair(out->exit_code, utf8::lossy(out->stdout));
}

SessionRun WrapperState::run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                                    std::chrono::seconds timeout) const {
  win_spawn::Command cmd{binary, std::move(args), claude::run_env(), veskery::psyche_dir()};
  cmd.input = std::move(input);
  cmd.time_limit = timeout;
  auto out = deps_.run_child(cmd);
  if (!out) {
    log(fmt::format("{} spawn FAILED: {}", binary, out.error().message));
    return {};
  }
  log(fmt::format("{} exited code={} stdout_bytes={} stderr_bytes={}{}", binary, out->exit_code, out->stdout.size(),
                  out->stderr.size(), out->timed_out ? " (timed out, stopped)" : ""));
  SessionRun result;
  result.exit_code = out->timed_out ? -1 : out->exit_code;
  std::string text = utf8::lossy(out->stdout);
  if (!trimmed(text).empty()) result.response = std::move(text);
  return result;
}

void WrapperState::init_session() {
  const std::string uuid = claude::new_session_uuid();
  std::string input(PSYCHE_MD);
  input += fmt::format("\nYou are the Psyche \"{}\" of the live agent \"{}\" (Self).\n", psyche_id, self_id);
  if (auto saved = veskery::read_file(live::context::context_file(self_id))) {
    input += "\n## Your context from earlier sessions\n\n" + live::context::strip_pulse_log(*saved);
  }
  auto run = run_claude(cli_binary, claude::start_args(uuid), std::move(input), claude::START_TIMEOUT);
  if (run.exit_code != 0 && !session_uuid.empty()) {
    log(fmt::format("init_session: fresh session failed (exit={}); keeping session {}", run.exit_code, session_uuid));
    return;
  }
  session_uuid = uuid;
  log(fmt::format("init_session: session {} started (exit={})", session_uuid, run.exit_code));
  save_session_start();
}

// The wrapper is the one owner of the generation: the status file is written
// first, then the history commit reads it.
void WrapperState::save_session_start() {
  const auto recorded = live::context::read_psyche_status(self_id);
  gen = std::max(gen, recorded ? recorded->generation : 0) + 1;
  const live::context::PsycheStatus status{gen, session_name, time::format_timestamp()};
  if (auto st = live::context::write_psyche_status(self_id, status); !st) {
    log(fmt::format("init_session: status write failed: {}", st.error().message));
  }
  live::context::commit_psyche_history(veskery::psyche_dir(), self_id);
}

SessionRun WrapperState::resume_session_with_exit(const std::string& message) const {
  return run_claude(cli_binary, claude::resume_args(session_uuid), message + compose_passive_context(),
                    claude::TURN_TIMEOUT);
}

std::optional<std::string> WrapperState::resume_session_checked(const std::string& message) {
  auto run = resume_session_with_exit(message);
  if (run.response || run.exit_code == 0) {
    failed_turns_.erase(message);
  } else {
    queue_again(message, run.exit_code);
  }
  if (!run.response) log(fmt::format("session turn gave no response (exit={} body_len={})", run.exit_code, message.size()));
  return std::move(run.response);
}

// The poll took the message out of the spool; back into it, it reaches the
// next turn as the same line (an envelope is printed as it is). A pulse needs
// no copy: the next one comes by itself.
void WrapperState::queue_again(const std::string& message, int32_t exit_code) {
  const std::string line = trimmed(message);
  if (line.starts_with("PULSE_TRIGGER") || !poll::body_is_typed_event_envelope(line)) return;
  const uint32_t attempts = ++failed_turns_[message];
  if (attempts >= MAX_TURN_ATTEMPTS) {
    failed_turns_.erase(message);
    log(fmt::format("session turn failed {} times (exit={}); message dropped (body_len={})", attempts, exit_code,
                    message.size()));
    return;
  }
  const std::string sender = poll::parse_event_from_attr(line).value_or("");
  if (auto st = spool::spool_message(psyche_id, sender, line, veskery::veskery_dir()); !st) {
    log(fmt::format("session turn failed (exit={}); requeue failed: {} (body_len={})", exit_code, st.error().message,
                    message.size()));
    return;
  }
  log(fmt::format("session turn failed (exit={}); message queued again, attempt {} of {} (body_len={})", exit_code,
                  attempts + 1, MAX_TURN_ATTEMPTS, message.size()));
}

bool WrapperState::final_session(const std::string& message) const {
  log("INIT_SIGNOFF: running final session");
  auto run = resume_session_with_exit(message);
  if (run.exit_code != 0) log(fmt::format("INIT_SIGNOFF: final session exited code={}", run.exit_code));
  if (run.response) deliver_markers(message, *run.response);
  log("INIT_SIGNOFF: final session done, wrapper exiting");
  return true;
}

void WrapperState::handle_pulse_trigger_recovery(const std::string& message) {
  if (cli_binary == "dlx") {
    log("[PULSE] no response from dlx; nothing left to try");
    return;
  }
  log("[PULSE] no response; tier 2: retrying the pulse with dlx");
  auto run = run_claude("dlx", claude::resume_args(session_uuid), message + compose_passive_context(),
                        claude::TURN_TIMEOUT);
  if (!run.response || run.exit_code != 0) {
    log(fmt::format("[PULSE] tier 2 failed (exit={})", run.exit_code));
    return;
  }
  cli_binary = "dlx";
  log("[PULSE] tier 2 recovered; later turns use dlx");
  deliver_markers(message, *run.response);
}

void WrapperState::deliver_markers(const std::string& message, const std::string& response) const {
  for (const auto& marker : claude::parse_markers(response)) {
    std::string target;
    if (marker.type == "REPLY") {
      // A sender that is no perch id, or the Psyche itself (its own echo
      // briefs), gets the answer through Self: a Psyche answering itself
      // would loop turn after turn.
      auto from = poll::parse_event_from_attr(message);
      target = from && veskery::is_plain_component(*from) && *from != psyche_id ? *from : self_id;
      log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
    } else if (marker.type == "NOTIFY") {
      target = self_id;
      log(fmt::format("[MARKER] NOTIFY to {}: {} chars", target, marker.content.size()));
    } else {
      log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
      continue;
    }
    if (marker.content.empty()) {
      log(fmt::format("[MARKER] {} is empty; nothing to deliver", marker.type));
      continue;
    }
    try {
      deps_.deliver(target, psyche_id, claude::marker_body(marker.content));
    } catch (const std::exception& e) {
      log(fmt::format("[MARKER] delivery to {} failed: {}", target, e.what()));
    }
  }
}

void WrapperState::cleanup() const {
  log("cleanup: taking the Psyche perch offline");
  cleanup::soft_stop_perch(veskery::perch_dir(psyche_id), psyche_id);
  // The pid file is ours only while it names us; a successor may have taken it.
  const fs::path pid_file = live::start::psyche_wrapper_pid_file(self_id);
  auto text = veskery::read_file(pid_file);
  if (text && trimmed(*text) == std::to_string(::getpid())) ::unlink(pid_file.c_str());
  log("wrapper exiting");
}

}  // namespace vesk::wrapper
