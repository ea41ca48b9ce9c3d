#include "live/wrapper/loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/start.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "road/envelope.hpp"
#include "road/handoff.hpp"
#include "road/soft_stop.hpp"

namespace vesk::wrapper::loop {
namespace {

// The inner poll waits at most its pulse period; this margin only catches a
// poll that hangs for good.
constexpr std::chrono::seconds POLL_MARGIN{10 * 60};

deps::Psyche psyche_of(std::string self_id) {
  std::string psyche_id = self_id + "-psyche";
  fs::path log_path = veskery::wrapper_log_file(psyche_id);
  return {std::move(self_id), std::move(psyche_id), std::move(log_path)};
}

}  // namespace

WrapperState::WrapperState(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                           WrapperDeps deps)
    : deps_(std::move(deps)),
      psyche_(psyche_of(std::move(self_id))),
      pending_(psyche_.queue()),
      outbox_(psyche_, deps_, pending_),
      session_(psyche_, deps_, outbox_),
      answering_(psyche_, deps_, session_, pending_, outbox_),
      intake_(psyche_, pending_, outbox_),
      handoff_(psyche_, deps_, session_, pending_, intake_),
      drops_(psyche_, session_, answering_) {
  session_.period = period == 0 ? live::start::DEFAULT_PERIOD_SECS : period;
  session_.gen = gen;
  session_.name = std::move(session_name);
  session_.last_fresh_launch = deps_.now();
  exe = subprocess::kSelfExeLink;
  hydrated_from_handoff = handoff_.take_up_state();
}

WrapperState WrapperState::create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                                  WrapperDeps deps) {
  return WrapperState(std::move(self_id), period, gen, std::move(session_name), std::move(deps));
}

void WrapperState::log_line(const std::string& msg) const { log(msg); }

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                  const std::string& source) const {
  fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

// A commune's turn on a session that holds the first message from a failed
// try would carry that message, and the answer to it would go nowhere: the
// drop stays where it is, untouched, and is announced again; the message's
// try comes first, as it does before a signoff's final session.
control::FileDropOutcome WrapperState::dispatch_drop(const std::string& kind, const std::string& path) const {
  if (kind == "commune" && answering_.holds_first_message()) {
    log(fmt::format("[FILE-DROP] commune not fed now: session {} holds the first message from a failed try, whose "
                    "try comes first; retaining path={}",
                    session_.uuid, path));
    return control::FileDropOutcome::Continue;
  }
  return drops_.process(kind, path);
}

echo_fire::FireContext WrapperState::fire_context() const {
  echo_fire::FireContext ctx{psyche_.self_id, psyche_.psyche_id, exe, session_.period,
                             [this](const std::string& m) { log(m); }};
  ctx.spawn = deps_.spawn_detached;
  return ctx;
}

bool WrapperState::check_orphan() const {
  orphan::OrphanContext ctx;
  ctx.self_id = psyche_.self_id;
  ctx.psyche_id = psyche_.psyche_id;
  ctx.exe = exe;
  ctx.log = [this](const std::string& m) { log(m); };
  ctx.init_signoff_envelope = [](const std::string& timestamp) {
    return envelope::compose_init_signoff_payload(timestamp, std::nullopt);
  };
  ctx.deliver = [this](const std::string& target, const std::string& body) {
    try {
      // The signoff of a Self that is gone, sent in its name: the Psyche's
      // poll passes an init_signoff on only from its own Self.
      if (auto sent = deps_.deliver(target, psyche_.self_id, body); !sent) {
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
  ctx.signoff_waiting = [this] { return lifecycle::signoff_waiting(psyche_.psyche_id); };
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
  return fs::exists(veskery::ready_file(psyche_.psyche_id), ec);
}

bool WrapperState::stopping() const { return lifecycle::stop_requested(deps_.stop_fd); }

uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override) {
    const uint64_t p = *next_pulse_override;
    next_pulse_override.reset();
    return p;
  }
  return session_.period;
}

RunEnd WrapperState::run() {
  log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", session_.gen, session_.name,
                  hydrated_from_handoff));
  // Signoffs older than this start of the agent are stale, and only those:
  // the drain comes before the session start, so that a signoff sent during
  // it ends this wrapper, and a successor drains nothing, since every signoff
  // it finds came after the agent's start.
  if (!handoff_.started_as_successor()) lifecycle::drain_stale_init_signoffs(psyche_.psyche_id, psyche_.log_path);
  if (hydrated_from_handoff) {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    init_session();
  }
  drops_.restore_taken();
  uint32_t consecutive_empty = 0;

  for (;;) {
    // A turn may have answered or set aside a message taken from its hand-over file.
    intake_.follow_taken();
    if (stopping()) {
      log("stop signal received, ending the wrapper");
      break;
    }
    ++iteration;
    log(fmt::format("poll iteration {} starting", iteration));
    pending_.store();
    intake_.take_up();
    if (check_orphan()) {
      log("orphan confirmed, breaking inner-poll loop");
      break;
    }
    fire_echo_commune_if_due();
    if (auto target = handoff_.target(iteration)) {
      log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
      if (handoff_.perform(*target)) return RunEnd::HandedOff;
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
    if (handoff_.took_over() && deps_.now() - session_.last_fresh_launch > DAILY_REFRESH_INTERVAL) {
      log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
      init_session();
      session_.last_fresh_launch = deps_.now();
    }
    // Messages owed an answer come before new ones, one turn per iteration.
    if (handoff_.took_over() && pending_.due(deps_.now())) {
      answering_.answer_pending();
      if (!psyche_ready()) break;
      continue;
    }
    if (handoff_.took_over()) outbox_.flush();
    if (!handoff_.took_over()) handoff_.announce_takeover();

    auto polled = poll_psyche();
    if (!polled) break;
    const auto& [code, printed] = *polled;
    // The poll stored what it took before it acknowledged it: that is the
    // line, whatever reached its standard output.
    auto handed = intake_.handed();
    const std::string output = handed ? handed->text : printed;
    std::optional<handover::Line> origin;
    if (handed) origin = handed->line;
    if (stopping()) {
      intake_.keep_before_stop(output, origin);
      continue;
    }
    if (code == handoff::HANDOFF_DEFER_EXIT_CODE) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      if (auto target = handoff_.target(iteration)) {
        log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
        if (handoff_.perform(*target)) return RunEnd::HandedOff;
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
    const bool pulse = control::is_pulse_trigger_line(output);
    const bool message = !pulse && !control::is_control_line(output, psyche_.self_id);
    if (!message && origin) intake_.settle(*origin);
    if (control::is_init_signoff_line(output) && answering_.final_session(output)) break;
    if (control::handle_fire_echo_commune_arm(*this, output, psyche_.self_id)) continue;
    const control::FileDropOutcome drop = control::handle_file_drop_arm(*this, output, psyche_.self_id);
    if (drop == control::FileDropOutcome::Continue) continue;
    if (drop == control::FileDropOutcome::BreakLoop) {
      log("file_drop signoff teardown — breaking inner-poll loop");
      break;
    }
    if (pulse) {
      answering_.pulse_turn(output);
    } else {
      take_message(output, message ? origin : std::nullopt);
    }
    if (!psyche_ready()) break;
  }
  intake_.follow_taken();
  cleanup();
  return RunEnd::CleanedUp;
}

// A message is recorded before its turn; it is answered at once unless an
// earlier one waits out its pause.
void WrapperState::take_message(const std::string& message, const std::optional<handover::Line>& origin) {
  if (!intake_.take(message, origin)) return;
  if (pending_.due(deps_.now())) {
    answering_.answer_pending();
    return;
  }
  log(fmt::format("message waits behind an earlier one ({} waiting, next try in {} s)", pending_.waiting(),
                  pending_.wait_left(deps_.now()).value_or(0)));
}

std::optional<std::pair<int32_t, std::string>> WrapperState::poll_psyche() {
  uint64_t interval = select_pulse_period();
  // A message waiting for its next try wakes the wrapper when its pause ends
  // (a successor's first poll comes before any try: the try follows it).
  if (auto wait = pending_.wait_left(deps_.now())) interval = std::min(interval, *wait);
  if (pending_.due(deps_.now())) interval = 1;
  subprocess::Command cmd{exe,
                         {"poll", psyche_.psyche_id, "listen", "--psyche", "--pulse-interval",
                          std::to_string(interval), "--once"},
                         handoff_.poll_env(iteration),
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

void WrapperState::cleanup() const {
  log("cleanup: taking the Psyche perch offline");
  soft_stop::soft_stop_perch(psyche_.perch(), psyche_.psyche_id);
  // The pid file is ours only while it names us; a successor may have taken it.
  const fs::path pid_file = veskery::wrapper_pid_file(psyche_.self_id);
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
