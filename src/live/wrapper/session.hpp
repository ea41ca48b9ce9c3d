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
  // The model refused the start even with the least of the saved context it
  // can be given (none, or nothing less to leave out): no session can be had
  // now, whatever the context holds.
  bool refused_bare = false;
};

// A start the model refuses as a request (too long for it) is tried again
// with half as much of the saved context as it carried (or of its bound,
// when that is less), and below this with none of it: never with a body no
// smaller than the one refused.
inline constexpr size_t LEAST_START_CONTEXT = 50 * 1000;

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

  // Starts a new session with the standing instructions and the newest of
  // the saved context (live::context::context_for_start, within
  // live::context::start_context_bound()), with less of it while the model
  // refuses the start. A start that never reached the CLI made no session.
  // One that reached it made one even when its model call failed (the CLI
  // keeps the transcript), and "already in use" means it exists: either is
  // taken, unless a session that still works would be given up for it, or
  // the model refused even the start with none of the context (that session
  // holds a refused prompt, which the CLI sends again with every later one).
  Start start();
  // One turn of the session with `message` (and the passive context).
  Run resume(const std::string& message) const;
  // Where the CLI keeps the session's transcript: under its projects folder,
  // named after the directory the CLI runs in (docs/host.md).
  fs::path transcript() const;
  // A signoff's final turn on this session (which session it may run on is
  // answering's). Always true (the loop ends); `exit_code`, when given,
  // receives the run's.
  bool final_session(const std::string& message, int32_t* exit_code = nullptr) const;
  // True when the alternate CLI answered the pulse.
  bool pulse_recovery(const std::string& message);
  // What every turn is told besides its message: the alarms still to come.
  std::string compose_passive_context() const;

 private:
  Run run_claude(const std::string& binary, std::vector<std::string> args, std::string input,
                 std::chrono::seconds timeout) const;
  void save_start();
  std::string start_input(const std::optional<std::string>& saved) const;

  const deps::Psyche& psyche_;
  const deps::WrapperDeps& deps_;
  outbox::Outbox& outbox_;
};

}  // namespace vesk::wrapper::session
