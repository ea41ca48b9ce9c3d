/*
 * Runs the Psyche's Claude CLI from the Psyche directory through deps_.run_child and reads each
 * run through turn::judge. start composes psyche.md, the ids and the saved context, trims the
 * context while the model refuses it, and on taking a session calls save_start to raise the
 * generation and record status and history. resume and pulse_recovery append the passive context
 * to a turn's message. final_session and pulse_recovery hand a response to the outbox, through
 * deliver_markers and keep_markers respectively.
 */
#include "live/wrapper/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/quote_literal.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "live/context.hpp"
#include "live/context_history.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "road/new_alarm_store.hpp"

namespace vesk::wrapper::session {

std::string Session::compose_passive_context() const {
  const fs::path store = veskery::pulse_file(psyche_.self_id);
  const int64_t now = veskery::now_epoch_secs();
  std::string lines;
  // Only alarms still in the future are listed. When none is left the result is empty, so a turn
  // carries no empty block.
  for (const auto& entry : new_alarm_store::load_with_mtime(store).entries) {
    if (entry.epoch <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", entry.epoch, quote_literal::quote(entry.message));
  }
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     store.string());
}

Run Session::run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                        std::chrono::seconds timeout) const {
  // The working directory is the Psyche directory, the same one transcript() encodes to find the
  // session file.
  subprocess::Command cmd{binary, std::move(args), claude::run_env(), veskery::psyche_dir()};
  // The size is taken before the input is moved into the command.
  const size_t sent = input.size();
  cmd.input = std::move(input);
  cmd.time_limit = timeout;
  cmd.output_limit = turn::OUTPUT_LIMIT;
  auto out = deps_.run_child(cmd);
  Run run = turn::judge(out, timeout);
  run.sent = sent;
  // A spawn failure has no exit code or output to report, so only the error is logged.
  if (!out) {
    psyche_.log(fmt::format("{} spawn FAILED: {}", binary, run.error));
    return run;
  }
  psyche_.log(fmt::format("{} exited code={} stdout_bytes={} stderr_bytes={}{}{}", binary, out->exit_code,
                          out->stdout.size(), out->stderr.size(), out->timed_out ? " (timed out, stopped)" : "",
                          run.ok() ? "" : fmt::format(" failed: {}", run.error)));
  return run;
}

std::string Session::start_input(const std::optional<std::string>& saved) const {
  std::string input(wrapper::psyche_md::PSYCHE_MD);
  input += fmt::format("\nYou are the Psyche \"{}\" of the live agent \"{}\" (Self).\n", psyche_.psyche_id,
                       psyche_.self_id);
  if (saved) input += "\n## Your context from earlier sessions\n\n" + *saved;
  return input;
}

Start Session::start() {
  std::string fresh;
  Run run;
  size_t bound = live::context::start_context_bound();
  std::optional<std::string> saved = live::context::context_for_start(psyche_.self_id, bound);
  // Each pass makes a new uuid, so a refused start never reuses the session it left behind.
  for (;;) {
    fresh = claude::new_session_uuid();
    run = run_claude(cli_binary, claude::start_args(fresh), start_input(saved), claude::START_TIMEOUT);
    if (run.stopped || run.failure != turn::Failure::Refusal || bound == 0) break;
    // Less than was refused, measured on what was sent: the newest sections
    // may fit a bound and its half alike, and the same start would be refused
    // (and paid for) again.
    const size_t sent = saved ? saved->size() : 0;
    // Example: a bound of 200000 with 120000 bytes sent gives 60000; 40000 bytes sent is at or
    // below 50000, so the bound becomes 0 and the next refusal ends the loop.
    bound = std::min(bound, sent) > LEAST_START_CONTEXT ? std::min(bound, sent) / 2 : 0;
    auto less = live::context::context_for_start(psyche_.self_id, bound);
    // With no saved context the refusal came bare. A smaller bound that yields no fewer bytes
    // would send the same start again.
    if (!saved || (less && less->size() >= saved->size())) break;  // nothing less to send: refused bare
    psyche_.log(fmt::format("init_session: a start with {} bytes of the saved context was refused ({}); "
                            "starting with at most {}",
                            sent, run.error, bound));
    saved = std::move(less);
  }
  // This names the session held before this start, since uuid is only replaced below.
  const std::string kept = uuid.empty() ? "no session yet" : "keeping session " + uuid;
  if (run.stopped) {
    psyche_.log(fmt::format("init_session: the start was ended by the wrapper's stop; {}", kept));
    return {run, false};
  }
  if (!run.started) {
    psyche_.log(fmt::format("init_session: {} could not be started ({}); {}", cli_binary, run.error, kept));
    return {run, false};
  }
  if (run.failure == turn::Failure::Refusal) {
    psyche_.log(fmt::format(
        "init_session: the model refused the start even with the least of the saved context ({}); {}", run.error,
        kept));
    return {run, false, true};
  }
  // A failed start still gives up the working session only when the CLI says the new one is in
  // use; with no session yet, it is taken anyway.
  if (!run.ok() && !run.session_in_use && !uuid.empty()) {
    psyche_.log(fmt::format("init_session: fresh session failed (exit={}: {}); {}", run.exit_code, run.error, kept));
    return {run, false};
  }
  uuid = fresh;
  psyche_.log(fmt::format("init_session: session {} started (exit={}){}", uuid, run.exit_code,
                          run.ok() ? "" : fmt::format("; taken all the same: {}", run.error)));
  save_start();
  return {run, true};
}

// The wrapper is the one owner of the generation: the status file is written
// first, then the history commit reads it.
void Session::save_start() {
  const auto recorded = live::context_history::read_psyche_status(psyche_.self_id);
  // Example: gen 3 in memory with 5 recorded gives 6. A generation recorded by another wrapper is
  // never reused.
  gen = std::max(gen, recorded ? recorded->generation : 0) + 1;
  const live::context_history::PsycheStatus status{gen, name, time::format_timestamp(), period};
  // Failures here are only logged: the session is already taken.
  if (auto st = live::context_history::write_psyche_status(psyche_.self_id, status); !st) {
    psyche_.log(fmt::format("init_session: status write failed: {}", st.error().message));
  }
  if (auto history = live::context_history::commit_psyche_history(veskery::psyche_dir(), psyche_.self_id); !history) {
    psyche_.log(fmt::format("init_session: history not recorded: {}", history.error().message));
  }
}

fs::path Session::transcript() const {
  const fs::path dir = veskery::psyche_dir();
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  // The CLI names the folder after the resolved path; when canonical fails, the path is used as
  // given.
  return veskery::claude_projects_root() / veskery::encode_project_path(ec ? dir : real) / (uuid + ".jsonl");
}

Run Session::resume(const std::string& message) const {
  return run_claude(cli_binary, claude::resume_args(uuid), message + compose_passive_context(), claude::TURN_TIMEOUT);
}

bool Session::final_session(const std::string& message, int32_t* exit_code) const {
  psyche_.log("INIT_SIGNOFF: running final session");
  auto run = resume(message);
  // exit_code is set before the result is checked, so a caller sees it even for a failed run.
  if (exit_code != nullptr) *exit_code = run.exit_code;
  if (!run.ok()) psyche_.log(fmt::format("INIT_SIGNOFF: final session exited code={}: {}", run.exit_code, run.error));
  if (run.response) outbox_.deliver_markers(message, *run.response);
  psyche_.log("INIT_SIGNOFF: final session done, wrapper exiting");
  return true;
}

bool Session::pulse_recovery(const std::string& message) {
  // dlx is the last tier, so a pulse already on it has nothing left to try.
  if (cli_binary == "dlx") {
    psyche_.log("[PULSE] no response from dlx; nothing left to try");
    return false;
  }
  if (uuid.empty()) {
    psyche_.log("[PULSE] no session to recover");
    return false;
  }
  psyche_.log("[PULSE] no response; tier 2: retrying the pulse with dlx");
  auto run = run_claude("dlx", claude::resume_args(uuid), message + compose_passive_context(), claude::TURN_TIMEOUT);
  if (!run.ok() || !run.response) {
    psyche_.log(
        fmt::format("[PULSE] tier 2 failed (exit={}{})", run.exit_code, run.ok() ? ", no response" : ": " + run.error));
    return false;
  }
  // Later turns stay on dlx once it has answered.
  cli_binary = "dlx";
  psyche_.log("[PULSE] tier 2 recovered; later turns use dlx");
  outbox_.keep_markers(message, *run.response);
  return true;
}

}  // namespace vesk::wrapper::session
