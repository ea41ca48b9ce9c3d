#include "live/wrapper/handoff_run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "road/handoff.hpp"
#include "road/handover.hpp"

namespace vesk::wrapper::handoff_run {

// A state file left by a failed handoff must not be taken up by the next
// `live start` of the same agent: only a successor reads it.
bool Handoff::take_up_state() {
  const fs::path state_file = veskery::wrapper_state_file(psyche_.psyche_id);
  const char* handoff = std::getenv(handoff::WRAPPER_HANDOFF_ENV);
  started_as_successor_ = handoff != nullptr && std::string_view(handoff) == "1";
  took_over_ = !started_as_successor_;
  if (!started_as_successor_) {
    ::unlink(state_file.c_str());
    return false;
  }
  auto saved = wrapper_state::load_and_delete(state_file);
  if (!saved) return false;
  if (!saved->handoff_target.empty()) refused_targets_.insert(saved->handoff_target);
  if (!id_validate::is_uuid_shape(saved->session_uuid)) {
    psyche_.log("HANDOFF: wrapper-state.json holds no valid session id; starting cold");
    return false;
  }
  session_.uuid = saved->session_uuid;
  session_.gen = saved->gen;
  session_.last_fresh_launch = lifecycle::epoch_to_instant(saved->last_fresh_launch_epoch);
  return true;
}

std::optional<fs::path> Handoff::target(uint32_t iteration) {
  auto target = deps_.handoff_available();
  if (!target || refused_targets_.count(*target) != 0) return std::nullopt;
  // Only what is on disk reaches a successor; and a successor hands on
  // nothing it has not taken over.
  if (!took_over_ || !queue_.stored()) return std::nullopt;
  // A successor started through a launcher that runs this very executable
  // would find the same target again at once, for ever.
  if (started_as_successor_ && iteration <= 1) return std::nullopt;
  return target;
}

// The inner poll leaves a pending handoff to the wrapper (it exits with the
// defer code) only when the wrapper would take it: a poll that deferred to a
// target the wrapper refuses would return at once, turn after turn. A poll
// run with --once never hands off itself.
subprocess::EnvList Handoff::poll_env(uint32_t iteration) {
  subprocess::EnvList overrides{{handover::HANDOVER_ENV, "1"}};
  if (!deps_.handoff_available() || target(iteration)) overrides.push_back({handoff::UNDER_WRAPPER_ENV, "1"});
  return subprocess::env_with_overrides(overrides);
}

// The successor takes the Psyche over only once it holds the run lock and
// starts its first poll (it then names itself in the pid file): this wrapper
// lets the lock go after the start and does nothing while it waits. A
// successor that ends before that, at any moment, or does not get there in
// time, leaves the Psyche with this wrapper, which takes the lock back and
// reads the queue again (the successor may have changed it).
bool Handoff::perform(const fs::path& target) {
  const fs::path state_file = veskery::wrapper_state_file(psyche_.psyche_id);
  const wrapper_state::WrapperHandoffState saved{session_.uuid, session_.gen,
                                                 lifecycle::instant_to_epoch(session_.last_fresh_launch),
                                                 target.string()};
  if (auto st = wrapper_state::write_atomic(state_file, saved); !st) {
    psyche_.log(fmt::format("HANDOFF wrapper: state write failed: {}", st.error().message));
  }
  subprocess::Command cmd{target,
                         {"_psyche-wrapper", psyche_.self_id, std::to_string(session_.period),
                          std::to_string(session_.gen), session_.name},
                         subprocess::env_with(handoff::WRAPPER_HANDOFF_ENV, "1"),
                         std::nullopt};
  auto pid = deps_.spawn_detached(cmd);
  if (!pid) {
    psyche_.log(fmt::format("HANDOFF wrapper: spawn_detached returned err: {}; never trying {} again",
                            pid.error().message, target.string()));
    refused_targets_.insert(target);
    ::unlink(state_file.c_str());
    return false;
  }
  const process::Identity successor = process::identity_of(*pid);
  psyche_.log(fmt::format("HANDOFF wrapper: successor pid={} started; it takes the Psyche over once it holds the run "
                          "lock and starts its first poll",
                          *pid));
  const bool held = run_lock_.has_value();
  run_lock_.reset();
  const deps::Takeover took = deps_.successor_takes_over(successor, veskery::wrapper_pid_file(psyche_.self_id));
  if (took == deps::Takeover::TookOver) {
    psyche_.log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    return true;
  }
  if (took == deps::Takeover::Stopped) {
    psyche_.log(fmt::format("HANDOFF wrapper: a stop came while successor pid={} started; it is ended too", *pid));
  } else {
    psyche_.log(fmt::format(
        "HANDOFF wrapper: successor pid={} {}; keeping the Psyche and never trying {} again", *pid,
        took == deps::Takeover::Ended
            ? "ended before it took the Psyche over"
            : fmt::format("did not take the Psyche over within {} s; it is ended", deps::HANDOVER_WAIT.count()),
        target.string()));
  }
  refused_targets_.insert(target);
  if (!take_back(successor, held)) return true;
  ::unlink(state_file.c_str());
  return false;
}

// The successor is gone (ended here if need be) before anything is touched
// again; what it changed of the queue before it ended is read back from disk.
// False when the run lock cannot be had back: another wrapper runs the Psyche.
bool Handoff::take_back(const process::Identity& successor, bool held) {
  deps_.end_successor(successor);
  if (held) {
    auto lock = lifecycle::hold_run_lock(psyche_.psyche_id, -1, deps::RUN_LOCK_WAIT);
    if (!lock) {
      psyche_.log(fmt::format("HANDOFF wrapper: the run lock cannot be had back ({}); ending without touching anything",
                              lock.error().message));
      return false;
    }
    run_lock_ = std::move(*lock);
  }
  queue_ = psyche_.queue();
  intake_.forget();
  return true;
}

void Handoff::announce_takeover() {
  took_over_ = true;
  const fs::path pid_file = veskery::wrapper_pid_file(psyche_.self_id);
  if (auto st = veskery::atomic_write_string(pid_file, std::to_string(::getpid())); !st) {
    psyche_.log(
        fmt::format("HANDOFF: the pid file {} cannot name this wrapper: {}", pid_file.string(), st.error().message));
    return;
  }
  psyche_.log("HANDOFF: taking the Psyche over at the first poll");
}

}  // namespace vesk::wrapper::handoff_run
