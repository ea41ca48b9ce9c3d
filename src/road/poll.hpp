// `vesk poll`: how an agent receives its messages, as a stream of event lines.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::poll {

// The instant the current wait must end: now + base_ms, or earlier when the
// next alarm (Unix seconds) is due sooner; an alarm in the past gives now.
// Values too large for the clock saturate at its maximum.
std::chrono::steady_clock::time_point compute_loop_deadline(
    uint64_t base_ms, std::optional<int64_t> next_alarm_epoch);

// Shortest and longest listener slice: --timeout 0 must not spin a core, and
// a huge --timeout must still let the loop turn to its spool, alarms and
// drop files now and then.
inline constexpr uint64_t MIN_SLICE_MS = 10;
inline constexpr uint64_t MAX_SLICE_MS = 10'000;
uint64_t clamp_slice_ms(uint64_t timeout_ms);

// SIGTERM, SIGINT and SIGHUP set the returned flag (and interrupt a wait:
// no SA_RESTART); SIGPIPE is ignored. Idempotent.
const volatile std::sig_atomic_t* install_stop_signal_handlers();

// The values of `poll ID [MODE]` and its options.
struct PollArgs {
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  uint64_t timeout = 0;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_interval;
  bool once = false;
};

// `vesk poll` (--timeout in milliseconds, --pulse-interval in seconds). Exit
// status: 0 after --once's line, a pulse trigger or a stop signal; 2 only for
// a handoff left to the wrapper (or a successor's 2); 1 on refusals and
// failures.
int run_poll(const PollArgs& args);

}  // namespace vesk::poll
