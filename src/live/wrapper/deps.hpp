// What the Psyche wrapper does to the world beyond its files, and whom it
// runs. The real seams start processes (the inner poll, the agent CLI, a
// handoff successor) and deliver messages; tests put fakes in their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "common/result.hpp"
#include "common/subprocess.hpp"
#include "live/wrapper/pending.hpp"

namespace vesk::wrapper::deps {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// How long a predecessor waits for its handoff successor to take the Psyche
// over (hold the run lock and start its first poll); past it the successor is
// ended and the predecessor goes on.
inline constexpr std::chrono::seconds HANDOVER_WAIT{60};

// How long a wrapper waits for the one before it (a handoff's predecessor, a
// stopped wrapper's clean-up) to end before it gives up.
inline constexpr std::chrono::seconds RUN_LOCK_WAIT{30};

// How a handoff successor's start ended, as its predecessor saw it.
enum class Takeover { TookOver, Ended, TimedOut, Stopped };

struct WrapperDeps {
  // Runs one child to its end: the inner poll or a Claude run (always bounded).
  std::function<Result<subprocess::CapturedOutput>(const subprocess::Command&)> run_child;
  // Hands one message to the message road; an error when it was neither
  // sent nor spooled.
  std::function<Status(const std::string& target, const std::string& from, const std::string& body)> deliver;
  // What tells an answer's delivery that an ended wrapper began and that
  // arrived from one that never did (the target's spool); none: no receipts.
  pending::Receipts receipts;
  std::function<std::optional<fs::path>()> handoff_available;
  std::function<Result<uint32_t>(const subprocess::Command&)> spawn_detached;
  std::function<SteadyClock::time_point()> now;
  // Waits (at most HANDOVER_WAIT) until the handoff successor `pid` has
  // taken the Psyche over: it names itself in the wrapper's pid file once it
  // holds the run lock and starts its first poll. A stop signal ends the wait.
  std::function<Takeover(const process::Identity& successor, const fs::path& pid_file)> successor_takes_over;
  // Ends a successor that did not take over (outright: its clean-up would
  // take the Psyche's perch offline), and waits until it is gone.
  std::function<void(const process::Identity& successor)> end_successor;
  // Waits this long, or less when a stop signal comes; true when cut short.
  std::function<bool(std::chrono::milliseconds)> pause;
  // Readable once the wrapper was told to stop (lifecycle::install_stop_signal);
  // -1: never. Every child that run_child starts is ended when it turns readable.
  int stop_fd = -1;

  static WrapperDeps real(int stop_fd = -1);
};

// The Psyche a wrapper runs, as each of its rooms needs it: the two agent
// ids and the wrapper's log.
struct Psyche {
  std::string self_id;
  std::string psyche_id;
  fs::path log_path;
  void log(const std::string& line) const;
  fs::path perch() const;
  // The Psyche's queue as found on disk, logging to the wrapper's log.
  pending::Queue queue() const;
};

}  // namespace vesk::wrapper::deps
