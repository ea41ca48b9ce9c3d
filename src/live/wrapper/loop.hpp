// The Psyche wrapper: the detached process that runs a live agent's Psyche.
// Turn after turn it runs the inner poll of the Psyche's perch, acts on the
// control messages it prints, feeds everything else to the Psyche's Claude
// session and delivers the REPLY and NOTIFY markers of the answer. It runs
// for days: it must never lose a message, never spin and never hang on a child.
//
// This room holds the turn's order; each step lives in a room of its own:
// `intake` (the poll's line to a queued message), `answering` (a turn of the
// queue or a pulse, and the failure policy), `session` (the Claude session),
// `outbox` (the answers' deliveries), `drops` (Self's drop files),
// `handoff_run` (the handoff to a newer version), `deps` (the outside world).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/file_lock.hpp"
#include "live/wrapper/answering.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/deps.hpp"
#include "live/wrapper/drops.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/handoff_run.hpp"
#include "live/wrapper/intake.hpp"
#include "live/wrapper/outbox.hpp"
#include "live/wrapper/pending.hpp"
#include "live/wrapper/session.hpp"

namespace vesk::wrapper::loop {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using deps::HANDOVER_WAIT;
using deps::RUN_LOCK_WAIT;
using deps::Takeover;
using deps::WrapperDeps;
using answering::MAX_REFUSALS;
using outbox::MAX_MARKERS;

inline constexpr uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A failed inner poll is started again after this pause, doubling up to the most.
inline constexpr std::chrono::seconds POLL_RETRY_FIRST{1};
inline constexpr std::chrono::seconds POLL_RETRY_MOST{60};
inline constexpr std::chrono::seconds DAILY_REFRESH_INTERVAL{86400};

// How `run` ended: after its clean-up, or by handing the Psyche to a successor
// (no clean-up: every perch file is the successor's now).
enum class RunEnd { CleanedUp, HandedOff };

class WrapperState : public control::FireDispatcher, public control::FileDropDispatcher {
 public:
  // Builds the state; takes up a handoff state file only when this process
  // was started as a successor (ZNA_WRAPPER_HANDOFF=1), and removes a stale
  // one. A period of 0 (from an older start) is the default period.
  static WrapperState create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name,
                             WrapperDeps deps = WrapperDeps::real());
  // Its rooms hold references to each other: it stays where it was built.
  WrapperState(const WrapperState&) = delete;
  WrapperState& operator=(const WrapperState&) = delete;
  ~WrapperState() override = default;

  // The Psyche's run lock, held for the whole run.
  void hold(file_lock::FileLock run_lock) { handoff_.hold(std::move(run_lock)); }

  RunEnd run();

  void log(const std::string& msg) const { psyche_.log(msg); }
  const deps::Psyche& psyche() const { return psyche_; }
  session::Session& session() { return session_; }
  const WrapperDeps& deps() const { return deps_; }

  uint32_t iteration = 0;
  fs::path exe;
  std::optional<uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;

  void init_session() { answering_.init_session(); }
  std::string compose_passive_context() const { return session_.compose_passive_context(); }
  uint64_t select_pulse_period();

  // Orphan detection and the echo-commune fires (their own modules).
  bool check_orphan() const;
  void fire_echo_commune_if_due();
  void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) const;

  // control::FireDispatcher, control::FileDropDispatcher.
  void dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) const override;
  control::FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) const override;
  void log_line(const std::string& msg) const override;

 private:
  WrapperState(std::string self_id, uint64_t period, uint32_t gen, std::string session_name, WrapperDeps deps);
  bool psyche_ready() const;
  bool stopping() const;
  echo_fire::FireContext fire_context() const;
  std::optional<std::pair<int32_t, std::string>> poll_psyche();
  bool poll_failed(int32_t code, const std::string& output);
  void take_message(const std::string& message, const std::optional<handover::Line>& origin);
  void cleanup() const;

  WrapperDeps deps_;
  deps::Psyche psyche_;
  pending::Queue pending_;
  outbox::Outbox outbox_;
  session::Session session_;
  answering::Answering answering_;
  intake::Intake intake_;
  handoff_run::Handoff handoff_;
  drops::Drops drops_;
  uint32_t poll_failures_ = 0;  // failed inner polls in a row
};

// The values of `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`.
struct PsycheWrapperArgs {
  std::string self_id;
  uint64_t period = 0;
  uint32_t gen = 0;
  std::string session_name;
};

// `vesk _psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`
int run_psyche_wrapper(const PsycheWrapperArgs& args);

}  // namespace vesk::wrapper::loop
