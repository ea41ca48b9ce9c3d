#include "live/wrapper/loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/quote_literal.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/context.hpp"
#include "live/context_history.hpp"
#include "live/start.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "road/deliver.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"
#include "road/handoff.hpp"
#include "road/new_alarm_store.hpp"
#include "road/soft_stop.hpp"
#include "road/spool.hpp"

namespace vesk::wrapper::loop {
namespace {

// The inner poll waits at most its pulse period; this margin only catches a
// poll that hangs for good.
constexpr std::chrono::seconds POLL_MARGIN{10 * 60};


bool is_pulse_trigger(const std::string& output) { return control::is_pulse_trigger_line(output); }


}  // namespace

WrapperDeps WrapperDeps::real(int stop_fd) {
  WrapperDeps d;
  d.stop_fd = stop_fd;
  // No child outlives the wrapper: a stop ends the child's whole group
  // first, and a wrapper killed outright leaves it SIGTERM.
  d.run_child = [stop_fd](const subprocess::Command& cmd) {
    subprocess::Command bound = cmd;
    bound.stop_fd = stop_fd;
    bound.end_with_parent = true;
    return subprocess::run_captured(bound);
  };
  d.deliver = [](const std::string& target, const std::string& from, const std::string& body) -> Status {
    auto outcome = deliver::deliver_via_tcp_or_spool(target, from, body);
    if (outcome.delivered()) return {};
    return outcome.error;
  };
  // A delivery to the spool leaves a row there: one with the answer's sender
  // and body after the mark means it arrived. (One by TCP leaves nothing to
  // look for: its window is the microseconds between the listener's close and
  // the answer's removal.)
  d.receipts.mark = [](const pending::Delivery& p) -> std::optional<int64_t> {
    auto last = spool::last_row_id(p.target, veskery::veskery_dir());
    if (!last) return std::nullopt;
    return *last;
  };
  d.receipts.arrived = [](const pending::Delivery& p, int64_t mark) {
    auto held = spool::holds_row_after(p.target, veskery::veskery_dir(), mark, p.from, p.body);
    return held && *held;
  };
  auto watch = std::make_shared<handoff::HandoffWatch>();
  d.handoff_available = [watch] { return watch->check(); };
  d.spawn_detached = [](const subprocess::Command& cmd) { return subprocess::spawn_detached(cmd); };
  d.now = [] { return SteadyClock::now(); };
  d.successor_takes_over = [stop_fd](const process::Identity& successor, const fs::path& pid_file) {
    constexpr std::chrono::milliseconds LOOK{50};
    const auto end = SteadyClock::now() + HANDOVER_WAIT;
    for (;;) {
      if (!process::is_alive(successor)) return Takeover::Ended;
      auto named = veskery::read_file(pid_file, veskery::OWN_FILE);
      if (named && process::pid_from_text(*named) == successor.pid) return Takeover::TookOver;
      if (lifecycle::stop_requested(stop_fd)) return Takeover::Stopped;
      if (SteadyClock::now() >= end) return Takeover::TimedOut;
      (void)process::wait_gone(successor.pid, LOOK, stop_fd);
    }
  };
  d.end_successor = [](const process::Identity& successor) {
    constexpr std::chrono::seconds GONE_WITHIN{10};
    if (!process::is_alive(successor)) return;
    if (const auto pid = process::checked_pid(successor.pid)) (void)::kill(*pid, SIGKILL);
    (void)process::wait_gone(successor.pid, GONE_WITHIN);
  };
  d.pause = [stop_fd](std::chrono::milliseconds span) { return lifecycle::pause_unless_stopped(stop_fd, span); };
  return d;
}

WrapperState WrapperState::create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                                  WrapperDeps deps) {
  WrapperState s(std::move(deps));
  s.self_id = std::move(self_id);
  s.psyche_id = s.self_id + "-psyche";
  s.period = period == 0 ? live::start::DEFAULT_PERIOD_SECS : period;
  s.gen = gen;
  s.session_name = std::move(session_name);
  s.exe = subprocess::kSelfExeLink;
  s.log_path = veskery::wrapper_log_file(s.psyche_id);
  s.last_fresh_launch = s.deps_.now();
  s.retry_base_ = pending::retry_base();
  s.pending_ = pending::Queue(veskery::perch_dir(s.psyche_id),
                              [log = s.log_path](const std::string& line) { lifecycle::log_line(log, line); });
  s.pending_.take_up();

  // A state file left by a failed handoff must not be taken up by the next
  // `live start` of the same agent: only a successor reads it.
  const fs::path state_file = veskery::wrapper_state_file(s.psyche_id);
  const char* handoff = std::getenv(handoff::WRAPPER_HANDOFF_ENV);
  s.started_as_successor_ = handoff != nullptr && std::string_view(handoff) == "1";
  s.took_over_ = !s.started_as_successor_;
  if (!s.started_as_successor_) {
    ::unlink(state_file.c_str());
    return s;
  }
  auto saved = wrapper_state::load_and_delete(state_file);
  if (!saved) return s;
  if (!saved->handoff_target.empty()) s.refused_targets_.insert(saved->handoff_target);
  if (!id_validate::is_uuid_shape(saved->session_uuid)) {
    s.log("HANDOFF: wrapper-state.json holds no valid session id; starting cold");
    return s;
  }
  s.session_uuid = saved->session_uuid;
  s.gen = saved->gen;
  s.last_fresh_launch = lifecycle::epoch_to_instant(saved->last_fresh_launch_epoch);
  s.hydrated_from_handoff = true;
  return s;
}

void WrapperState::log(const std::string& msg) const { lifecycle::log_line(log_path, msg); }
void WrapperState::log_line(const std::string& msg) const { log(msg); }

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                  const std::string& source) const {
  fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

control::FileDropOutcome WrapperState::dispatch_drop(const std::string& kind, const std::string& path) const {
  return process_file_drop(kind, path);
}

echo_fire::FireContext WrapperState::fire_context() const {
  echo_fire::FireContext ctx{self_id, psyche_id, exe, period, [this](const std::string& m) { log(m); }};
  ctx.spawn = deps_.spawn_detached;
  return ctx;
}

bool WrapperState::check_orphan() const {
  orphan::OrphanContext ctx;
  ctx.self_id = self_id;
  ctx.psyche_id = psyche_id;
  ctx.exe = exe;
  ctx.log = [this](const std::string& m) { log(m); };
  ctx.init_signoff_envelope = [](const std::string& timestamp) {
    return envelope::compose_init_signoff_payload(timestamp, std::nullopt);
  };
  ctx.deliver = [this](const std::string& target, const std::string& body) {
    try {
      // The signoff of a Self that is gone, sent in its name: the Psyche's
      // poll passes an init_signoff on only from its own Self.
      if (auto sent = deps_.deliver(target, self_id, body); !sent) {
        log(fmt::format("orphan: delivery to {} failed: {}", target, sent.error().message));
      }
    } catch (const std::exception& e) {
      log(fmt::format("orphan: delivery to {} failed: {}", target, e.what()));
    }
  };
  // Through run_child, as every child of the wrapper: bound to its stop.
  ctx.dispatch = [this](const fs::path& program, const std::vector<std::string>& args) {
    return orphan::outcome_of(deps_.run_child(orphan::orphan_fire_command(program, args)));
  };
  ctx.pause = [this](std::chrono::milliseconds d) { (void)deps_.pause(d); };
  ctx.signoff_waiting = [this] { return lifecycle::signoff_waiting(psyche_id); };
  return orphan::check_orphan(ctx);
}

void WrapperState::fire_echo_commune_if_due() {
  if (auto override_secs = echo_fire::fire_echo_commune_if_due(fire_context())) next_pulse_override = *override_secs;
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                          const std::string& source) const {
  echo_fire::fire_echo_commune_force(fire_context(), prior_uuid, forward_to_self, source);
}

bool WrapperState::psyche_ready() const {
  std::error_code ec;
  return fs::exists(veskery::ready_file(psyche_id), ec);
}

bool WrapperState::stopping() const { return lifecycle::stop_requested(deps_.stop_fd); }

std::optional<fs::path> WrapperState::handoff_target() {
  auto target = deps_.handoff_available();
  if (!target || refused_targets_.count(*target) != 0) return std::nullopt;
  // Only what is on disk reaches a successor; and a successor hands on
  // nothing it has not taken over.
  if (!took_over_ || !pending_.stored()) return std::nullopt;
  // A successor started through a launcher that runs this very executable
  // would find the same target again at once, for ever.
  if (started_as_successor_ && iteration <= 1) return std::nullopt;
  return target;
}

// The inner poll leaves a pending handoff to the wrapper (it exits with the
// defer code) only when the wrapper would take it: a poll that deferred to a
// target the wrapper refuses would return at once, turn after turn. A poll
// run with --once never hands off itself.
subprocess::EnvList WrapperState::poll_env() {
  subprocess::EnvList overrides{{handover::HANDOVER_ENV, "1"}};
  if (!deps_.handoff_available() || handoff_target()) overrides.push_back({handoff::UNDER_WRAPPER_ENV, "1"});
  return subprocess::env_with_overrides(overrides);
}

RunEnd WrapperState::run() {
  log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name, hydrated_from_handoff));
  // Signoffs older than this start of the agent are stale, and only those:
  // the drain comes before the session start, so that a signoff sent during
  // it ends this wrapper, and a successor drains nothing, since every signoff
  // it finds came after the agent's start.
  if (!started_as_successor_) lifecycle::drain_stale_init_signoffs(psyche_id, log_path);
  if (hydrated_from_handoff) {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    init_session();
  }
  restore_taken_drops();
  uint32_t consecutive_empty = 0;

  for (;;) {
    if (stopping()) {
      log("stop signal received, ending the wrapper");
      break;
    }
    ++iteration;
    log(fmt::format("poll iteration {} starting", iteration));
    pending_.store();
    take_up_handed_lines();
    if (check_orphan()) {
      log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    fire_echo_commune_if_due();
    if (auto target = handoff_target()) {
      log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
      if (perform_wrapper_handoff(*target)) return RunEnd::HandedOff;
      log("HANDOFF wrapper: spawn failed, continuing as self");
      if (stopping()) continue;
    }
    const bool ready = psyche_ready();
    log(fmt::format("ready file exists: {}", ready));
    if (!ready) {
      log("ready file gone before poll, exiting");
      break;
    }
    // A successor's first turn is its first poll: until then its
    // predecessor may go on, so it runs nothing that another would repeat.
    if (took_over_ && deps_.now() - last_fresh_launch > DAILY_REFRESH_INTERVAL) {
      log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      init_session();
      last_fresh_launch = deps_.now();
    }
    // Messages owed an answer come before new ones, one turn per iteration.
    if (took_over_ && pending_.due(deps_.now())) {
      answer_pending();
      if (!psyche_ready()) break;
      continue;
    }
    if (took_over_) flush_outbox();
    if (!took_over_) announce_takeover();

    auto polled = poll_psyche();
    if (!polled) break;
    const auto& [code, printed] = *polled;
    // The poll stored what it took before it acknowledged it: that is the
    // line, whatever reached its standard output.
    auto handed = handed_line();
    const std::string output = handed ? handed->second : printed;
    std::optional<handover::Line> origin;
    if (handed) origin = handed->first;
    if (stopping()) {
      keep_before_stop(output, origin);
      continue;
    }
    if (code == handoff::HANDOFF_DEFER_EXIT_CODE) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (auto target = handoff_target()) {
        log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
        if (perform_wrapper_handoff(*target)) return RunEnd::HandedOff;
        log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
      } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }
    if (poll_failed(code, output)) continue;
    if (strings::is_blank(output)) {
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
    consecutive_empty = 0;
    log(fmt::format("poll returned {} bytes", output.size()));

    // A pulse or a control line is acted on, never kept.
    const bool message = !is_pulse_trigger(output) && !control::is_control_line(output, self_id);
    if (!message && origin) settle_handed(*origin);
    if (control::is_init_signoff_line(output) && final_session(output)) break;
    if (control::handle_fire_echo_commune_arm(*this, output, self_id)) continue;
    const control::FileDropOutcome drop = control::handle_file_drop_arm(*this, output, self_id);
    if (drop == control::FileDropOutcome::Continue) continue;
    if (drop == control::FileDropOutcome::BreakLoop) {
      log("file_drop signoff teardown — breaking inner-poll loop");
      break;
    }
    if (is_pulse_trigger(output)) {
      pulse_turn(output);
    } else {
      take_message(output, message ? origin : std::nullopt);
    }
    if (!psyche_ready()) break;
  }
  cleanup();
  return RunEnd::CleanedUp;
}

std::string WrapperState::compose_passive_context() const {
  const fs::path store = veskery::pulse_file(self_id);
  const int64_t now = veskery::now_epoch_secs();
  std::string lines;
  for (const auto& entry : new_alarm_store::load_with_mtime(store).entries) {
    if (entry.epoch <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", entry.epoch, quote_literal::quote(entry.message));
  }
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     store.string());
}

uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override) {
    const uint64_t p = *next_pulse_override;
    next_pulse_override.reset();
    return p;
  }
  return period;
}

// A drop is taken (renamed to its taken name) before it is read: Self may
// write its next drop while the turn runs, for up to half an hour, and that
// one must not be removed unread with this one.
control::FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) const {
  if (!drop_files::is_own_drop_path(path, self_id, kind)) {
    log(fmt::format("[FILE-DROP] refused kind={} path={}: not this agent's drop file; retaining", kind, path));
    return control::FileDropOutcome::Continue;
  }
  if (kind != "commune" && kind != "signoff") {
    log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return control::FileDropOutcome::Continue;
  }
  const auto done = kind == "signoff" ? control::FileDropOutcome::BreakLoop : control::FileDropOutcome::Continue;
  const fs::path drop(path);
  // A copy taken before, whose turn failed while Self wrote this drop, is the
  // older one: it goes first, and this drop waits while it fails.
  if (drop_files::is_regular_drop(drop_files::taken_drop_path(drop))) {
    const bool fed = feed_taken_drop(kind, drop);
    if (!fed || kind == "signoff") return done;
  }
  if (auto took = drop_files::take_drop(drop); !took) {
    log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, took.error().message));
    return control::FileDropOutcome::Continue;
  }
  (void)feed_taken_drop(kind, drop);
  // A signoff drop ends the loop even when its final session failed; the
  // drop is then back in its place for the next start.
  return done;
}

// Feeds the taken copy of a drop to its turn. After a successful turn the
// copy is removed; otherwise it goes back to the drop's name (to be
// announced again), or, when Self wrote a new drop meanwhile, stays taken to
// be fed before it. True when the turn succeeded.
bool WrapperState::feed_taken_drop(const std::string& kind, const fs::path& drop) const {
  const fs::path taken = drop_files::taken_drop_path(drop);
  // A link at the drop file's place could point anywhere: it is not followed.
  auto text = veskery::read_file(taken, veskery::OWN_FILE);
  int32_t exit_code = 0;
  if (!text) {
    log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, drop.string(),
                    text.error().message));
    exit_code = -1;
  } else if (kind == "commune") {
    exit_code =
        resume_session_with_exit(envelope::compose_commune_payload(time::format_timestamp(), *text)).exit_code;
  } else {
    (void)final_session(envelope::compose_init_signoff_payload(time::format_timestamp(), *text), &exit_code);
  }
  if (exit_code == 0) {
    if (::unlink(taken.c_str()) == 0) {
      log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, drop.string()));
    } else {
      log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, drop.string(),
                      std::strerror(errno)));
    }
    return true;
  }
  const bool back = drop_files::put_back_drop(drop);
  if (text) {
    log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume){}", kind,
                    drop.string(), exit_code, back ? "" : "; a newer drop came meanwhile, this one goes first"));
  }
  return false;
}

// A drop taken by a wrapper that ended during its turn (a stop, a revive)
// goes back to its place, to be announced again.
void WrapperState::restore_taken_drops() const {
  const auto project = drop_files::project_dir_of(self_id);
  if (!project) return;
  for (const auto& kind : drop_files::KINDS) {
    const fs::path drop = drop_files::drop_file_path(*project, self_id, kind.name);
    if (!drop_files::is_regular_drop(drop_files::taken_drop_path(drop))) continue;
    const bool back = drop_files::put_back_drop(drop);
    log(fmt::format("[FILE-DROP] a {} drop taken by an earlier wrapper {}", kind.name,
                    back ? "is back in its place" : "stays taken: it goes before the newer drop"));
  }
}

// The successor takes the Psyche over only once it holds the run lock and
// starts its first poll (it then names itself in the pid file): this wrapper
// lets the lock go after the start and does nothing while it waits. A
// successor that ends before that, at any moment, or does not get there in
// time, leaves the Psyche with this wrapper, which takes the lock back and
// reads the queue again (the successor may have changed it).
bool WrapperState::perform_wrapper_handoff(const fs::path& target) {
  const fs::path state_file = veskery::wrapper_state_file(psyche_id);
  const wrapper_state::WrapperHandoffState saved{session_uuid, gen, lifecycle::instant_to_epoch(last_fresh_launch),
                                                 target.string()};
  if (auto st = wrapper_state::write_atomic(state_file, saved); !st) {
    log(fmt::format("HANDOFF wrapper: state write failed: {}", st.error().message));
  }
  subprocess::Command cmd{target,
                         {"_psyche-wrapper", self_id, std::to_string(period), std::to_string(gen), session_name},
                         subprocess::env_with(handoff::WRAPPER_HANDOFF_ENV, "1"),
                         std::nullopt};
  auto pid = deps_.spawn_detached(cmd);
  if (!pid) {
    log(fmt::format("HANDOFF wrapper: spawn_detached returned err: {}; never trying {} again", pid.error().message,
                    target.string()));
    refused_targets_.insert(target);
    ::unlink(state_file.c_str());
    return false;
  }
  const process::Identity successor = process::identity_of(*pid);
  log(fmt::format("HANDOFF wrapper: successor pid={} started; it takes the Psyche over once it holds the run lock "
                  "and starts its first poll",
                  *pid));
  const bool held = run_lock_.has_value();
  run_lock_.reset();
  const Takeover took = deps_.successor_takes_over(successor, veskery::wrapper_pid_file(self_id));
  if (took == Takeover::TookOver) {
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    return true;
  }
  if (took == Takeover::Stopped) {
    log(fmt::format("HANDOFF wrapper: a stop came while successor pid={} started; it is ended too", *pid));
  } else {
    log(fmt::format("HANDOFF wrapper: successor pid={} {}; keeping the Psyche and never trying {} again", *pid,
                    took == Takeover::Ended ? "ended before it took the Psyche over"
                                            : fmt::format("did not take the Psyche over within {} s; it is ended",
                                                          HANDOVER_WAIT.count()),
                    target.string()));
  }
  refused_targets_.insert(target);
  if (!take_back_after_handoff(successor, held)) return true;
  ::unlink(state_file.c_str());
  return false;
}

// The successor is gone (ended here if need be) before anything is touched
// again; what it changed of the queue before it ended is read back from disk.
// False when the run lock cannot be had back: another wrapper runs the Psyche.
bool WrapperState::take_back_after_handoff(const process::Identity& successor, bool held) {
  deps_.end_successor(successor);
  if (held) {
    auto lock = lifecycle::hold_run_lock(psyche_id, -1, RUN_LOCK_WAIT);
    if (!lock) {
      log(fmt::format("HANDOFF wrapper: the run lock cannot be had back ({}); ending without touching anything",
                      lock.error().message));
      return false;
    }
    run_lock_ = std::move(*lock);
  }
  pending_ = pending::Queue(veskery::perch_dir(psyche_id),
                            [log = log_path](const std::string& line) { lifecycle::log_line(log, line); });
  pending_.take_up();
  handed_done_.clear();
  return true;
}

// The predecessor waits for this: the pid file names the wrapper that runs
// the Psyche from now on.
void WrapperState::announce_takeover() {
  took_over_ = true;
  const fs::path pid_file = veskery::wrapper_pid_file(self_id);
  if (auto st = veskery::atomic_write_string(pid_file, std::to_string(::getpid())); !st) {
    log(fmt::format("HANDOFF: the pid file {} cannot name this wrapper: {}", pid_file.string(), st.error().message));
    return;
  }
  log("HANDOFF: taking the Psyche over at the first poll");
}

// ---- the Psyche's turns: the inner poll, the Claude runs of its session, the
// delivery of its markers, and the clean-up after the loop.
std::optional<std::pair<int32_t, std::string>> WrapperState::poll_psyche() {
  uint64_t interval = select_pulse_period();
  // A message waiting for its next try wakes the wrapper when its pause ends
  // (a successor's first poll comes before any try: the try follows it).
  if (auto wait = pending_.wait_left(deps_.now())) interval = std::min(interval, *wait);
  if (pending_.due(deps_.now())) interval = 1;
  subprocess::Command cmd{exe,
                         {"poll", psyche_id, "listen", "--psyche", "--pulse-interval", std::to_string(interval), "--once"},
                         poll_env(),
                         std::nullopt};
  const uint64_t cap = std::min<uint64_t>(interval, 365ULL * 86400);
  cmd.time_limit = std::chrono::seconds(static_cast<int64_t>(cap)) + POLL_MARGIN;
  auto out = deps_.run_child(cmd);
  if (!out) {
    log(fmt::format("poll spawn FAILED: {}", out.error().message));
    return std::nullopt;
  }
  log(fmt::format("poll exited code={} stderr={}", out->exit_code, strings::trim(utf8::lossy(out->stderr))));
  return std::make_pair(out->exit_code, utf8::lossy(out->stdout));
}

SessionRun WrapperState::run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                                    std::chrono::seconds timeout) const {
  subprocess::Command cmd{binary, std::move(args), claude::run_env(), veskery::psyche_dir()};
  cmd.input = std::move(input);
  cmd.time_limit = timeout;
  cmd.output_limit = turn::OUTPUT_LIMIT;
  auto out = deps_.run_child(cmd);
  SessionRun run = turn::judge(out, timeout);
  if (!out) {
    log(fmt::format("{} spawn FAILED: {}", binary, run.error));
    return run;
  }
  log(fmt::format("{} exited code={} stdout_bytes={} stderr_bytes={}{}{}", binary, out->exit_code, out->stdout.size(),
                  out->stderr.size(), out->timed_out ? " (timed out, stopped)" : "",
                  run.ok() ? "" : fmt::format(" failed: {}", run.error)));
  return run;
}

void WrapperState::init_session() { (void)start_session(); }

// A start that never reached the CLI made no session. One that reached it
// made one even when its model call failed (the CLI keeps the transcript),
// and "already in use" means it exists: either is taken, unless a session
// that still works would be given up for it (the daily refresh).
SessionRun WrapperState::start_session() {
  const std::string uuid = claude::new_session_uuid();
  std::string input(wrapper::psyche_md::PSYCHE_MD);
  input += fmt::format("\nYou are the Psyche \"{}\" of the live agent \"{}\" (Self).\n", psyche_id, self_id);
  if (auto saved = veskery::read_file(veskery::context_file(self_id))) {
    input += "\n## Your context from earlier sessions\n\n" + live::context::strip_pulse_log(*saved);
  }
  auto run = run_claude(cli_binary, claude::start_args(uuid), std::move(input), claude::START_TIMEOUT);
  const std::string kept = session_uuid.empty() ? "no session yet" : "keeping session " + session_uuid;
  if (run.stopped) {
    log(fmt::format("init_session: the start was ended by the wrapper's stop; {}", kept));
    return run;
  }
  if (run.ok()) fresh_works_ = true;
  if (!run.started) {
    log(fmt::format("init_session: {} could not be started ({}); {}", cli_binary, run.error, kept));
    return run;
  }
  if (!run.ok() && !run.session_in_use && !session_uuid.empty()) {
    log(fmt::format("init_session: fresh session failed (exit={}: {}); {}", run.exit_code, run.error, kept));
    return run;
  }
  session_uuid = uuid;
  fresh_next_ = false;
  log(fmt::format("init_session: session {} started (exit={}){}", session_uuid, run.exit_code,
                  run.ok() ? "" : fmt::format("; taken all the same: {}", run.error)));
  save_session_start();
  return run;
}

// The wrapper is the one owner of the generation: the status file is written
// first, then the history commit reads it.
void WrapperState::save_session_start() {
  const auto recorded = live::context_history::read_psyche_status(self_id);
  gen = std::max(gen, recorded ? recorded->generation : 0) + 1;
  const live::context_history::PsycheStatus status{gen, session_name, time::format_timestamp(), period};
  if (auto st = live::context_history::write_psyche_status(self_id, status); !st) {
    log(fmt::format("init_session: status write failed: {}", st.error().message));
  }
  if (auto history = live::context_history::commit_psyche_history(veskery::psyche_dir(), self_id); !history) {
    log(fmt::format("init_session: history not recorded: {}", history.error().message));
  }
}

SessionRun WrapperState::resume_session_with_exit(const std::string& message) const {
  return run_claude(cli_binary, claude::resume_args(session_uuid), message + compose_passive_context(),
                    claude::TURN_TIMEOUT);
}

SessionRun WrapperState::resume_session_checked(const std::string& message) {
  if (fresh_next_ && !session_uuid.empty()) {
    log(fmt::format("session {} is left for a fresh one: it holds a request the API refused, or a try failed in it "
                    "in a way of no known kind",
                    session_uuid));
    auto start = start_session();
    if (start.stopped) return start;
    if (fresh_next_) {
      // The old session is kept, and the message was not tried: no failure of it.
      start.failure = turn::Failure::Outage;
      return start;
    }
    last_fresh_launch = deps_.now();
  }
  if (session_uuid.empty()) {
    auto start = start_session();
    if (session_uuid.empty() || start.stopped) return start;
  }
  auto run = resume_session_with_exit(message);
  if (run.ok()) fresh_start_spent_ = false;
  if (!run.lost_session || run.stopped) return run;
  // A CLI that keeps no session would have every try start (and pay for) a
  // new one: one fresh start until a resume succeeds again.
  if (fresh_start_spent_) {
    log(fmt::format("session {} is lost ({}); a fresh one was started already and has not answered yet; trying "
                    "again later",
                    session_uuid, run.error));
    return run;
  }
  // As the daily refresh does: a new session with the standing instructions,
  // a new generation, and the day counted from now.
  log(fmt::format("session {} is lost ({}); starting a fresh one", session_uuid, run.error));
  fresh_start_spent_ = true;
  session_uuid.clear();
  auto start = start_session();
  if (session_uuid.empty()) {
    // It never reached the CLI: nothing was paid, and the next try starts one.
    fresh_start_spent_ = false;
    return start;
  }
  if (start.stopped) return start;
  last_fresh_launch = deps_.now();
  run = resume_session_with_exit(message);
  if (run.ok()) fresh_start_spent_ = false;
  return run;
}

// ---- messages owed an answer

void WrapperState::take_message(const std::string& message, const std::optional<handover::Line>& origin) {
  if (!keep(message, origin)) return;
  told_queue_full_ = false;
  if (pending_.due(deps_.now())) {
    answer_pending();
    return;
  }
  log(fmt::format("message waits behind an earlier one ({} waiting, next try in {} s)", pending_.waiting(),
                  pending_.wait_left(deps_.now()).value_or(0)));
}

// Records the message in the queue (or, when the queue is full, as a dead
// letter); its hand-over file goes once the record is on disk. False when it
// was not queued.
bool WrapperState::keep(const std::string& message, const std::optional<handover::Line>& origin) {
  const bool queued = pending_.push(message, origin ? origin->name : std::string());
  if (!queued) refuse_over_cap(message);
  if (origin && (!queued || pending_.holds(origin->name) == true)) settle_handed(*origin);
  return queued;
}

// The poll's line of this turn: the oldest hand-over file not yet taken.
std::optional<std::pair<handover::Line, std::string>> WrapperState::handed_line() {
  for (const auto& line : handover::waiting(veskery::perch_dir(psyche_id))) {
    if (handed_done_.count(line.name) != 0 || handed_unreadable_.count(line.name) != 0 || pending_.holds(line.name)) {
      continue;
    }
    if (auto text = read_handed(line)) return std::make_pair(line, std::move(*text));
  }
  return std::nullopt;
}

// A hand-over file that cannot be read: a damaged or planted one is set
// aside, unread (or, when even that fails, left alone for good); one whose
// read failed for a passing cause (no descriptor or memory to spare, an I/O
// error) holds a message still, and is tried again at the next turn.
std::optional<std::string> WrapperState::read_handed(const handover::Line& line) {
  auto text = handover::read(line);
  if (text) return std::move(*text);
  const ErrorKind kind = text.error().kind;
  if (kind == ErrorKind::NotFound) return std::nullopt;
  if (kind != ErrorKind::InvalidData) {
    log(fmt::format("a line the poll handed over cannot be read now ({}); it is tried again", text.error().message));
    return std::nullopt;
  }
  const bool aside = handover::set_aside(line);
  log(fmt::format("a line the poll handed over cannot be read ({}); {}", text.error().message,
                  aside ? "set aside" : "left where it is"));
  if (!aside) handed_unreadable_.insert(line.name);
  return std::nullopt;
}

void WrapperState::settle_handed(const handover::Line& line) {
  handed_done_.insert(line.name);
  if (auto gone = handover::remove(line); !gone) log(fmt::format("a hand-over file stays: {}", gone.error().message));
}

// What an earlier poll took and no wrapper recorded (it was frozen, killed
// or stopped meanwhile, or the record waited for room): a message joins the
// queue; a pulse or a control line is not kept (a signoff from before this
// start is stale, a drop is announced again). One recorded already (an end
// between the record and the file's removal) only loses its file.
void WrapperState::take_up_handed_lines() {
  for (const auto& line : handover::waiting(veskery::perch_dir(psyche_id))) {
    if (handed_unreadable_.count(line.name) != 0) continue;
    if (handed_done_.count(line.name) != 0) {
      (void)handover::remove(line);
      continue;
    }
    if (const auto held = pending_.holds(line.name)) {
      if (*held) settle_handed(line);
      continue;
    }
    const auto text = read_handed(line);
    if (!text) continue;
    if (strings::is_blank(*text) || is_pulse_trigger(*text) || control::is_control_line(*text, self_id)) {
      log("a pulse or a control line an earlier poll took is not kept");
      settle_handed(line);
      continue;
    }
    log(fmt::format("a message an earlier poll took is taken into the queue (body_len={})", text->size()));
    (void)keep(*text, line);
  }
}

// The poll handed its line over before it acknowledged it: it is the
// wrapper's from then on. A message is recorded before the stop is obeyed,
// for the next start to answer. A control line is not kept (a signoff from
// before a start is stale, a drop is announced again), nor a pulse.
void WrapperState::keep_before_stop(const std::string& output, const std::optional<handover::Line>& origin) {
  if (strings::is_blank(output)) return;
  if (is_pulse_trigger(output) || control::is_control_line(output, self_id)) {
    log("stop signal received after the poll printed a pulse or a control line; not kept");
    if (origin) settle_handed(*origin);
    return;
  }
  if (!keep(output, origin)) return;
  log(fmt::format("stop signal received after the poll printed a message; it is kept for the next start "
                  "(body_len={})",
                  output.size()));
}

// The queue holds its caps: the message is kept as a dead letter and its
// sender told, unless it is itself such a notice; Self hears once while the
// queue stays full.
void WrapperState::refuse_over_cap(const std::string& message) {
  const bool automatic = turn::is_automatic_notice(message);
  log(fmt::format("pending: the queue is full ({} waiting); a message (body_len={}) is set aside unanswered{}",
                  pending_.waiting(), message.size(), automatic ? "; it is an automatic notice: no reply" : ""));
  pending_.dead_letter(message, "the queue was full");
  constexpr uint64_t MIB = 1024 * 1024;
  std::vector<pending::Delivery> notices;
  if (auto to = turn::reply_target(message, self_id, psyche_id); !automatic && to && *to != self_id) {
    notices.push_back({*to, psyche_id, turn::queue_full_reply(psyche_id, pending::MAX_MESSAGES, pending::MAX_BYTES / MIB)});
  }
  if (!told_queue_full_) {
    told_queue_full_ = true;
    notices.push_back({self_id, psyche_id,
                       turn::queue_full_notice(pending::MAX_MESSAGES, pending::MAX_BYTES / MIB,
                                               veskery::dead_letter_dir(psyche_id).native())});
  }
  pending_.send_later(std::move(notices));
  flush_outbox();
}

void WrapperState::answer_pending() {
  flush_outbox();
  auto head = pending_.head();
  if (!head) return;
  auto run = resume_session_checked(head->text);
  if (run.stopped) {
    log(fmt::format("session turn ended by the wrapper's stop; the message stays queued (body_len={})",
                    head->text.size()));
    return;
  }
  if (!run.ok()) {
    message_failed(*head, run);
    return;
  }
  if (pending_.failures() > 0) log(fmt::format("session turn answered after {} failed tries", pending_.failures()));
  note_streak(true, run.error);
  pending_.end_streak();
  if (!run.response) log(fmt::format("session turn gave no response (body_len={})", head->text.size()));
  auto answers = run.response ? marker_deliveries(head->text, *run.response) : std::vector<pending::Delivery>{};
  pending_.answered(head->seq, std::move(answers));
  flush_outbox();
}

// Whom a failed try blames. An outage passes by itself and blames no
// message. A refusal of the request blames the message, and the session now
// holds it (the CLI sends a failed prompt again with the next one): the next
// run starts on a fresh session. A failure of no known kind blames the
// message only when a session start succeeded since its last try (the CLI
// works, on a session that holds nothing of it), and the next try runs on a
// fresh session, which shows that. So neither a passing outage nor a message
// that always fails holds the queue for ever.
bool WrapperState::blame(const SessionRun& run) {
  const bool fresh_worked = std::exchange(fresh_works_, false);
  if (!run.started || run.lost_session) return false;
  switch (run.failure) {
    case turn::Failure::Refusal:
      fresh_next_ = true;
      return true;
    case turn::Failure::Unknown:
      fresh_next_ = true;
      return fresh_worked;
    case turn::Failure::Outage:
    case turn::Failure::None:
      return false;
  }
  return false;
}

void WrapperState::message_failed(const pending::Message& message, const SessionRun& run) {
  const bool counts = blame(run);
  // A refused message is its own matter, no outage: Self hears of it if it is set aside.
  if (run.failure != turn::Failure::Refusal) note_streak(false, run.error);
  const uint32_t tries = counts ? pending_.refused(message.seq) : pending_.refusals(message.seq);
  if (tries >= MAX_REFUSALS) {
    set_aside(message, tries, run.error);
    return;
  }
  const auto pause = pending_.failed(deps_.now(), retry_base_);
  const char* why = run.failure == turn::Failure::Refusal  ? "the API refused the request"
                    : run.failure == turn::Failure::Unknown ? "a failure of no known kind after a fresh session worked"
                                                            : "";
  log(fmt::format("session turn failed (exit={}): {}; message kept (body_len={}, {}), next try in {} s, {} waiting",
                  run.exit_code, run.error, message.text.size(),
                  counts ? fmt::format("{} of {} tries counted against it: {}", tries, MAX_REFUSALS, why)
                         : std::string("not counted against it"),
                  pause.count(), pending_.waiting()));
}

void WrapperState::set_aside(const pending::Message& message, uint32_t tries, const std::string& error) {
  const std::string kept_in = veskery::dead_letter_dir(psyche_id).native();
  const std::string sender = envelope::parse_event_from_attr(message.text).value_or("");
  std::vector<pending::Delivery> notices;
  // An automatic notice gets no automatic notice back, whoever sent it.
  if (auto to = turn::reply_target(message.text, self_id, psyche_id);
      to && *to != self_id && !turn::is_automatic_notice(message.text)) {
    notices.push_back({*to, psyche_id, turn::set_aside_reply(psyche_id, tries, error)});
  }
  notices.push_back({self_id, psyche_id, turn::set_aside_notice(sender, tries, error, kept_in)});
  if (!pending_.set_aside(message, fmt::format("the agent CLI failed on it {} times: {}", tries, error),
                          std::move(notices))) {
    // It stays first in the queue, and waits its pause like any failed try.
    const auto pause = pending_.failed(deps_.now(), retry_base_);
    log(fmt::format("message could not be set aside; next try in {} s", pause.count()));
    return;
  }
  log(fmt::format("message set aside after {} tries counted against it: {} (body_len={}); the next one runs", tries,
                  error, message.text.size()));
  pending_.no_pause();
  flush_outbox();
}

// A pulse is never kept: the next one comes by itself. A pulse that ends the
// pause of a waiting message is that message's try.
void WrapperState::pulse_turn(const std::string& message) {
  if (pending_.due(deps_.now())) {
    answer_pending();
    return;
  }
  flush_outbox();
  auto run = resume_session_checked(message);
  if (run.stopped) return;
  if (!run.ok()) {
    log(fmt::format("pulse turn failed (exit={}): {}", run.exit_code, run.error));
    if (run.failure == turn::Failure::Refusal) fresh_next_ = true;
  }
  if (run.response) {
    pending_.send_later(marker_deliveries(message, *run.response));
  } else {
    (void)handle_pulse_trigger_recovery(message);
  }
  flush_outbox();
}

// Self hears once when its Psyche stops answering messages and once when it
// answers one again; the flag lives with the queue, so a new wrapper does not
// repeat it. Pulses never change it.
void WrapperState::note_streak(bool answered, const std::string& error) {
  if (answered != pending_.told_self()) return;
  const std::string notice = answered ? turn::recovered_notice() : turn::unavailable_notice(error);
  log(answered ? "telling Self that its Psyche answers again" : "telling Self that its Psyche cannot answer");
  pending_.set_told_self(!answered);
  pending_.send_later({{self_id, psyche_id, notice}});
}

// A poll that failed (it could not listen: a full disk, a registry it cannot
// write) is no empty poll: it is started again after a growing pause, and
// never ends the wrapper by itself.
bool WrapperState::poll_failed(int32_t code, const std::string& output) {
  if (code == 0) poll_failures_ = 0;
  if (code == 0 || code == handoff::HANDOFF_DEFER_EXIT_CODE || !strings::is_blank(output)) return false;
  ++poll_failures_;
  const auto pause = time::doubling_pause(poll_failures_, POLL_RETRY_FIRST, POLL_RETRY_MOST);
  log(fmt::format("inner poll failed (exit={}, {} in a row); polling again in {} s", code, poll_failures_,
                  pause.count()));
  (void)deps_.pause(pause);
  return true;
}

bool WrapperState::handle_pulse_trigger_recovery(const std::string& message) {
  if (cli_binary == "dlx") {
    log("[PULSE] no response from dlx; nothing left to try");
    return false;
  }
  if (session_uuid.empty()) {
    log("[PULSE] no session to recover");
    return false;
  }
  log("[PULSE] no response; tier 2: retrying the pulse with dlx");
  auto run = run_claude("dlx", claude::resume_args(session_uuid), message + compose_passive_context(),
                        claude::TURN_TIMEOUT);
  if (!run.ok() || !run.response) {
    log(fmt::format("[PULSE] tier 2 failed (exit={}{})", run.exit_code, run.ok() ? ", no response" : ": " + run.error));
    return false;
  }
  cli_binary = "dlx";
  log("[PULSE] tier 2 recovered; later turns use dlx");
  pending_.send_later(marker_deliveries(message, *run.response));
  return true;
}

bool WrapperState::final_session(const std::string& message, int32_t* exit_code) const {
  log("INIT_SIGNOFF: running final session");
  auto run = resume_session_with_exit(message);
  if (exit_code != nullptr) *exit_code = run.exit_code;
  if (!run.ok()) log(fmt::format("INIT_SIGNOFF: final session exited code={}: {}", run.exit_code, run.error));
  if (run.response) deliver_markers(message, *run.response);
  log("INIT_SIGNOFF: final session done, wrapper exiting");
  return true;
}

std::vector<pending::Delivery> WrapperState::marker_deliveries(const std::string& message,
                                                               const std::string& response) const {
  std::vector<pending::Delivery> out;
  size_t dropped = 0;
  for (const auto& marker : claude::parse_markers(response)) {
    if ((marker.type == "REPLY" || marker.type == "NOTIFY") && out.size() >= MAX_MARKERS) {
      ++dropped;
      continue;
    }
    std::string target;
    if (marker.type == "REPLY") {
      auto to = turn::reply_target(message, self_id, psyche_id);
      if (!to) {
        const auto from = envelope::parse_event_from_attr(message).value_or("");
        log(fmt::format("[MARKER] REPLY refused: {} ({}); not delivered", to.error().message, quote_literal::quote(from)));
        continue;
      }
      target = *to;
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
    out.push_back({target, psyche_id, claude::marker_body(marker.content)});
  }
  if (dropped > 0) {
    log(fmt::format("[MARKER] {} more REPLY/NOTIFY marker(s) dropped: at most {} of one answer are delivered",
                    dropped, MAX_MARKERS));
  }
  return out;
}

bool WrapperState::deliver_one(const pending::Delivery& d) const {
  try {
    if (auto sent = deps_.deliver(d.target, d.from, d.body); !sent) {
      log(fmt::format("[MARKER] delivery to {} failed: {}", d.target, sent.error().message));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log(fmt::format("[MARKER] delivery to {} failed: {}", d.target, e.what()));
    return false;
  }
}

// The final turn has no next turn to try again in: a failed delivery is
// logged only.
void WrapperState::deliver_markers(const std::string& message, const std::string& response) const {
  for (const auto& d : marker_deliveries(message, response)) (void)deliver_one(d);
}

// Answers are recorded before they are sent, so an end of the wrapper between
// the two repeats a delivery at worst and never loses one.
// In order per target: after a failed delivery, later answers to the same
// target wait behind it.
void WrapperState::flush_outbox() {
  const size_t left = pending_.flush([this](const pending::Delivery& d) { return deliver_one(d); }, deps_.receipts);
  if (left > 0) log(fmt::format("[MARKER] {} delivery(ies) kept for the next turn", left));
}

void WrapperState::cleanup() const {
  log("cleanup: taking the Psyche perch offline");
  soft_stop::soft_stop_perch(veskery::perch_dir(psyche_id), psyche_id);
  // The pid file is ours only while it names us; a successor may have taken it.
  const fs::path pid_file = veskery::wrapper_pid_file(self_id);
  auto text = veskery::read_file(pid_file);
  if (text && process::pid_from_text(*text) == static_cast<uint32_t>(::getpid())) ::unlink(pid_file.c_str());
  log("wrapper exiting");
}

int run_psyche_wrapper(const PsycheWrapperArgs& args) {
  if (auto bad = id_validate::validate_agent_id(args.self_id)) {
    std::fprintf(stderr, "%s\n", bad->message().c_str());
    return 1;
  }
  // A stop (live stop, revive, reboot) ends the wrapper's child with it.
  const int stop_fd = lifecycle::install_stop_signal();
  const std::string psyche_id = args.self_id + "-psyche";
  auto held = lifecycle::hold_run_lock(psyche_id, stop_fd, RUN_LOCK_WAIT);
  if (!held) {
    lifecycle::log_line(veskery::wrapper_log_file(psyche_id),
                        fmt::format("wrapper ends without touching anything: {}", held.error().message));
    return 1;
  }
  auto state = WrapperState::create(args.self_id, args.period, args.gen, args.session_name, WrapperDeps::real(stop_fd));
  state.hold(std::move(*held));
  state.run();
  return 0;
}

}  // namespace vesk::wrapper::loop
