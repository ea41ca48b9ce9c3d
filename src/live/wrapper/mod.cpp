/*
 * Runs the Psyche wrapper: it builds a WrapperState, rehydrated from a handoff state file only
 * when started as a successor, then loops polling the Psyche and routing what each poll prints.
 * Each turn checks for an orphaned Self, fires a due echo-commune, offers a handoff to a newer
 * executable, confirms the Psyche's ready file and refreshes the session once a day before
 * polling. Blank output counts toward a bounded run of empty polls, and other output passes in
 * order through the init_signoff, echo-commune and file-drop arms before it is resumed into the
 * session and the answer's markers are delivered. Every outside effect goes through WrapperDeps.
 */
#include "live/wrapper/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/veskery.hpp"
#include "common/quote_literal.hpp"
#include "common/time.hpp"
#include "common/wrapper_state.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/wrapper/orphan.hpp"
#include "vesk/deliver.hpp"
#include "vesk/new_alarm.hpp"

namespace vesk::wrapper {
namespace {

// Looks at each line for one whose first non-blank text starts with PULSE_TRIGGER: "hi\n
// PULSE_TRIGGER" is true, "say PULSE_TRIGGER" is false. The `<=` bound still scans a last line
// with no newline; after a trailing newline, start becomes size+1 and the loop ends.
bool is_pulse_trigger(const std::string& output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    const size_t b = line.find_first_not_of(" \t\r\f\v");
    if (b != std::string_view::npos && line.substr(b).starts_with("PULSE_TRIGGER")) return true;
    start = end + 1;
  }
  return false;
}

// An empty string counts as blank too.
bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The path of a drop file as the Self's poll announces it, and nothing else:
// absolute, no "." or ".." component, <.claude dir>/<self>-<kind>.md.
bool is_own_drop_path(const fs::path& path, const std::string& self_id, const std::string& kind) {
  // A relative path is refused, so the parent-name check below cannot be met relative to the
  // working directory.
  if (!path.is_absolute()) return false;
  // Without this, "/u/.claude/../x/.claude/ab-commune.md" would pass the name checks yet reach a
  // file outside the .claude directory it names.
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  // For self "ab" and kind "commune", "/u/.claude/ab-commune.md" passes, while
  // "/u/notes/ab-commune.md" and "/u/.claude/ab-signoff.md" fail.
  return path.filename() == self_id + "-" + kind + ".md" && path.parent_path().filename() == ".claude";
}

}  // namespace

WrapperDeps WrapperDeps::real() {
  WrapperDeps d;
  d.run_child = [](const win_spawn::Command& cmd) { return win_spawn::run_captured(cmd); };
  d.deliver = [](const std::string& target, const std::string& from, const std::string& body) {
    send::deliver_body(target, from, body);
  };
  // The lambda shares one HandoffWatch, so every handoff_available call checks the same watch
  // object across turns.
  auto watch = std::make_shared<handoff::HandoffWatch>();
  d.handoff_available = [watch] { return watch->check(); };
  d.spawn_detached = [](const win_spawn::Command& cmd) { return win_spawn::spawn_detached(cmd); };
  d.now = [] { return SteadyClock::now(); };
  return d;
}

// Fills the state from the arguments; the command-line session and gen stay in force unless a
// valid handoff state replaces them.
WrapperState WrapperState::create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                                  WrapperDeps deps) {
  WrapperState s(std::move(deps));
  s.self_id = std::move(self_id);
  s.psyche_id = s.self_id + "-psyche";
  s.period = period;
  s.gen = gen;
  s.session_name = std::move(session_name);
  s.exe = win_spawn::kSelfExeLink;
  s.log_path = veskery::perch_dir(s.psyche_id) / LOG_FILE_NAME;
  // The daily refresh first falls due one interval after this start, unless a handoff state
  // restores an earlier instant below.
  s.last_fresh_launch = s.deps_.now();

  // A state file left by a failed handoff must not be taken up by the next
  // `live start` of the same agent: only a successor reads it.
  const fs::path state_file = veskery::perch_dir(s.psyche_id) / wrapper_state::FILE_NAME;
  // Only the exact value "1" marks a successor; when it is unset or holds anything else, the state
  // file is unlinked and any unlink failure is ignored.
  const char* handoff = std::getenv(handoff::WRAPPER_HANDOFF_ENV);
  if (handoff == nullptr || std::string_view(handoff) != "1") {
    ::unlink(state_file.c_str());
    return s;
  }
  auto saved = wrapper_state::load_and_delete(state_file);
  // No saved state: a plain start with the given arguments.
  if (!saved) return s;
  // A session id that is not shaped like a UUID is not resumed; the start is cold and keeps the
  // command-line gen.
  if (!id_validate::is_uuid_shape(saved->session_uuid)) {
    s.log("HANDOFF: wrapper-state.json holds no valid session id; starting cold");
    return s;
  }
  s.session_uuid = saved->session_uuid;
  // The saved gen and fresh-launch instant override the arguments, so the successor's daily
  // refresh keeps the predecessor's timing.
  s.gen = saved->gen;
  s.last_fresh_launch = lifecycle::epoch_to_instant(saved->last_fresh_launch_epoch);
  s.hydrated_from_handoff = true;
  return s;
}

void WrapperState::log(const std::string& msg) const { lifecycle::log_line(log_path, msg); }
// The dispatcher interface's log route writes to the same log file.
void WrapperState::log_line(const std::string& msg) const { log(msg); }

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                  const std::string& source) const {
  fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

FileDropOutcome WrapperState::dispatch_drop(const std::string& kind, const std::string& path) const {
  return process_file_drop(kind, path);
}

echo_fire::FireContext WrapperState::fire_context() const {
  echo_fire::FireContext ctx{self_id, psyche_id, exe, period, [this](const std::string& m) { log(m); }};
  // Echo fires spawn through deps_, so a replaced spawn_detached reaches them too.
  ctx.spawn = deps_.spawn_detached;
  return ctx;
}

// Adapts the wrapper to OrphanContext; signoff_waiting stays unset, so the check treats a signoff
// as never waiting, and grace, pause and dispatch keep their defaults.
bool WrapperState::check_orphan() const {
  orphan::OrphanContext ctx;
  ctx.self_id = self_id;
  ctx.psyche_id = psyche_id;
  ctx.exe = exe;
  ctx.log = [this](const std::string& m) { log(m); };
  ctx.init_signoff_envelope = [](const std::string& timestamp) {
    return live::signoff::compose_init_signoff_payload(timestamp, std::nullopt);
  };
  // Delivery is anonymous (empty sender) and its exceptions are logged here, so a failed delivery
  // never escapes into the poll loop.
  ctx.deliver = [this](const std::string& target, const std::string& body) {
    try {
      deps_.deliver(target, "", body);
    } catch (const std::exception& e) {
      log(fmt::format("orphan: delivery to {} failed: {}", target, e.what()));
    }
  };
  return orphan::check_orphan(ctx);
}

void WrapperState::fire_echo_commune_if_due() {
  // An echo fire may return a period override, which select_pulse_period hands out once.
  if (auto override_secs = echo_fire::fire_echo_commune_if_due(fire_context())) next_pulse_override = *override_secs;
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                          const std::string& source) const {
  echo_fire::fire_echo_commune_force(fire_context(), prior_uuid, forward_to_self, source);
}

bool WrapperState::psyche_ready() const {
  std::error_code ec;
  // A filesystem error counts as no ready file, which ends the loop at its next check.
  return fs::exists(veskery::ready_file(psyche_id), ec);
}

RunEnd WrapperState::run() {
  log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name, hydrated_from_handoff));
  // A rehydrated successor resumes the predecessor's session, so no new session is started.
  if (hydrated_from_handoff) {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    init_session();
  }
  // Stale init_signoff envelopes are drained before the first poll.
  lifecycle::drain_stale_init_signoffs(psyche_id, log_path);
  uint32_t consecutive_empty = 0;

  for (;;) {
    ++iteration;
    log(fmt::format("poll iteration {} starting", iteration));
    // The orphan check comes first each turn; a confirmed orphan breaks to the clean-up.
    if (check_orphan()) {
      log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    fire_echo_commune_if_due();
    if (auto target = deps_.handoff_available()) {
      log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
      // A successful handoff returns HandedOff at once, skipping the clean-up; a failed spawn
      // leaves this process running.
      if (perform_wrapper_handoff(*target)) return RunEnd::HandedOff;
      log("HANDOFF wrapper: spawn failed, continuing as self");
    }
    const bool ready = psyche_ready();
    log(fmt::format("ready file exists: {}", ready));
    if (!ready) {
      log("ready file gone before poll, exiting");
      break;
    }
    // The steady clock from deps_ means wall-clock changes neither trigger nor delay this refresh.
    if (deps_.now() - last_fresh_launch > DAILY_REFRESH_INTERVAL) {
      log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      init_session();
      last_fresh_launch = deps_.now();
    }

    auto polled = poll_psyche();
    // A poll that yields nothing ends the loop and goes to the clean-up.
    if (!polled) break;
    auto& [code, output] = *polled;
    // After a failed deferred handoff, the poll's output is still processed by the steps below.
    if (code == handoff::HANDOFF_DEFER_EXIT_CODE) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (auto target = deps_.handoff_available()) {
        log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
        if (perform_wrapper_handoff(*target)) return RunEnd::HandedOff;
        log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
      } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }
    // With the limit of 3, two blank polls in a row re-arm and the third ends the loop; a ready
    // file gone after a blank poll ends it at once.
    if (is_blank(output)) {
      ++consecutive_empty;
      log(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                      consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
      if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        break;
      }
      if (!psyche_ready()) {
        log("ready file gone after empty poll, exiting");
        break;
      }
      continue;
    }
    // Any non-blank poll resets the count, so only blank polls in a row add up.
    consecutive_empty = 0;
    log(fmt::format("poll returned {} bytes", output.size()));

    // Only an init_signoff envelope whose final session reports true ends the loop; otherwise it
    // falls through to the other arms.
    if (is_init_signoff_envelope(output) && final_session(output)) break;
    // The echo-commune arm and then the file-drop arm are tried; either one taking the output
    // skips the session turn.
    if (handle_fire_echo_commune_arm(*this, output)) continue;
    const FileDropOutcome drop = handle_file_drop_arm(*this, output);
    if (drop == FileDropOutcome::Continue) continue;
    if (drop == FileDropOutcome::BreakLoop) {
      log("file_drop signoff teardown — breaking inner-poll loop");
      break;
    }
    // Detected before resuming, since recovery runs only when a pulse turn gets no response.
    const bool pulse = is_pulse_trigger(output);
    auto response = resume_session_checked(output);
    if (pulse && !response) handle_pulse_trigger_recovery(output);
    // Markers are sent only from a response that came back.
    if (response) deliver_markers(output, *response);
    if (!psyche_ready()) break;
  }
  // Reached only by a break; a handoff returns earlier without it.
  cleanup();
  return RunEnd::CleanedUp;
}

// Lists the alarm store's entries that are still in the future as a PASSIVE_CONTEXT block; a
// missing, unreadable, malformed or empty store, or one with no future entry, gives an empty
// string.
std::string WrapperState::compose_passive_context() const {
  const fs::path store = new_alarm::store_path(self_id);
  std::error_code ec;
  if (!fs::exists(store, ec)) return {};
  auto text = veskery::read_file(store, veskery::OWN_FILE);
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array() || json.empty()) return {};
  const int64_t now = veskery::now_epoch_secs();
  std::string lines;
  for (const auto& entry : json) {
    if (!entry.is_object()) continue;
    auto epoch = entry.find("epoch");
    auto message = entry.find("message");
    // Entries that are not objects, lack an epoch, or hold a non-string message are skipped rather
    // than failing the whole block.
    if (epoch == entry.end() || message == entry.end() || !message->is_string()) continue;
    int64_t at = 0;
    // An unsigned epoch above INT64_MAX is skipped instead of wrapping negative; floats and other
    // kinds are skipped too.
    if (epoch->is_number_unsigned()) {
      if (epoch->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
      at = static_cast<int64_t>(epoch->get<uint64_t>());
    } else if (epoch->is_number_integer()) {
      at = epoch->get<int64_t>();
    } else {
      continue;
    }
    // With now = 1000, an entry at 1000 is left out and one at 1001 is listed.
    if (at <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", at, text::quote_literal(message->get<std::string>()));
  }
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     store.string());
}

// The override is cleared on use, so the call after it returns the configured period again.
uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override) {
    const uint64_t p = *next_pulse_override;
    next_pulse_override.reset();
    return p;
  }
  return period;
}

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) const {
  // Refused or unreadable drops return Continue and leave the file in place for a later retry.
  if (!is_own_drop_path(path, self_id, kind)) {
    log(fmt::format("[FILE-DROP] refused kind={} path={}: not this agent's drop file; retaining", kind, path));
    return FileDropOutcome::Continue;
  }
  // A link at the drop file's place could point anywhere: it is not followed.
  auto text = veskery::read_file(path, veskery::OWN_FILE);
  if (!text) {
    log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, text.error().message));
    return FileDropOutcome::Continue;
  }
  const std::string timestamp = time::format_timestamp();
  int32_t exit_code = 0;
  // A commune drop is resumed into the session and its exit code decides whether the file is
  // deleted; a signoff runs the final session, ignores its result and keeps exit_code 0, so its
  // file is deleted.
  if (kind == "commune") {
    exit_code = resume_session_with_exit(compose_commune_payload(timestamp, *text)).exit_code;
  } else if (kind == "signoff") {
    (void)final_session(live::signoff::compose_init_signoff_payload(timestamp, *text));
  } else {
    log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return FileDropOutcome::Continue;
  }
  if (exit_code == 0) {
    // A failed delete is only logged; the outcome is unchanged.
    if (::unlink(path.c_str()) == 0) {
      log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    } else {
      log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, std::strerror(errno)));
    }
  } else {
    log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                    exit_code));
  }
  // A signoff that was read always ends the loop, whatever its final session returned.
  return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

bool WrapperState::perform_wrapper_handoff(const fs::path& target) {
  // The state is written before the spawn so the successor can read it; a failed write is only
  // logged and the spawn still goes ahead.
  const wrapper_state::WrapperHandoffState saved{session_uuid, gen, lifecycle::instant_to_epoch(last_fresh_launch)};
  if (auto st = wrapper_state::write_atomic(veskery::perch_dir(psyche_id) / wrapper_state::FILE_NAME, saved); !st) {
    log(fmt::format("HANDOFF wrapper: state write failed: {}", st.error().message));
  }
  // The successor gets this process's own arguments plus the handoff flag set to "1", which is
  // what makes its create read the state file.
  win_spawn::Command cmd{target,
                         {"_psyche-wrapper", self_id, std::to_string(period), std::to_string(gen), session_name},
                         win_spawn::env_with(handoff::WRAPPER_HANDOFF_ENV, "1"),
                         std::nullopt};
  auto pid = deps_.spawn_detached(cmd);
  if (!pid) {
    log("HANDOFF wrapper: spawn_detached returned err");
    return false;
  }
  // The pid file is pointed at the successor; a failed write is logged, and the handoff still
  // counts as done.
  const fs::path pid_file = live::start::psyche_wrapper_pid_file(self_id);
  if (auto st = veskery::atomic_write_string(pid_file, std::to_string(*pid)); !st) {
    log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", pid_file.string(), st.error().message));
  }
  log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
  return true;
}

// An invalid agent id prints its message to stderr and returns 1; otherwise the wrapper runs to
// its end and returns 0, however the run ended.
int run_psyche_wrapper(const cli::Commands::PsycheWrapper& args) {
  if (auto bad = id_validate::validate_agent_id(args.self_id)) {
    std::fprintf(stderr, "%s\n", bad->message().c_str());
    return 1;
  }
  auto state = WrapperState::create(args.self_id, args.period, args.gen, args.session_name);
  state.run();
  return 0;
}

}  // namespace vesk::wrapper
