// The Psyche's Claude session: its start (the standing instructions and the
// saved context), a turn resumed on it, the final session of a signoff, and
// the pulse's recovery through the alternate CLI. Which session a message
// runs on, and when a fresh one is started for it, is answering's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live/wrapper/deps.hpp"
#include "live/wrapper/outbox.hpp"
#include "live/wrapper/turn.hpp"

namespace vesk::wrapper::session {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// How one Claude run ended: a response only when it succeeded, and exit code
// 0 only then.
using Run = turn::Outcome;

// A session start, and whether its session was taken (it is the session now).
struct Start {
  Run run;
  bool taken = false;
};

class Session {
 public:
  Session(const deps::Psyche& psyche, const deps::WrapperDeps& deps, outbox::Outbox& outbox)
      : psyche_(psyche), deps_(deps), outbox_(outbox) {}

  std::string uuid;  // none before the first start
  uint32_t gen = 0;
  std::string name;
  uint64_t period = 0;
  std::string cli_binary = "claude";
  SteadyClock::time_point last_fresh_launch;

  // Starts a new session with the standing instructions and the saved
  // context. A start that never reached the CLI made no session. One that
  // reached it made one even when its model call failed (the CLI keeps the
  // transcript), and "already in use" means it exists: either is taken,
  // unless a session that still works would be given up for it.
  Start start();
  // One turn of the session with `message` (and the passive context).
  Run resume(const std::string& message) const;
  // Always true (the loop ends); `exit_code`, when given, receives the run's.
  bool final_session(const std::string& message, int32_t* exit_code = nullptr) const;
  // True when the alternate CLI answered the pulse.
  bool pulse_recovery(const std::string& message);
  // What every turn is told besides its message: the alarms still to come.
  std::string compose_passive_context() const;

 private:
  Run run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                 std::chrono::seconds timeout) const;
  void save_start();

  const deps::Psyche& psyche_;
  const deps::WrapperDeps& deps_;
  outbox::Outbox& outbox_;
};

}  // namespace vesk::wrapper::session
