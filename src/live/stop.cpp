#include "live/stop.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "road/perch_stop.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::stop {
namespace {

namespace fs = std::filesystem;

bool wait_gone(uint32_t pid, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  while (process::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// "LIVE_STOPPED" only when the agent is down; otherwise one error line.
bool report(std::string_view id, const StopOutcome& o) {
  if (o.failure) {
    live_ids::print_error("LIVE-STOP", fmt::format("live agent '{}' could not be taken down: {}", id, *o.failure));
    return false;
  }
  std::string line = fmt::format("LIVE_STOPPED:{}", id);
  if (o.wrapper_killed) line += " (Psyche wrapper ended after the grace period)";
  std::printf("%s\n", line.c_str());
  return true;
}

void note_failure(StopOutcome& outcome, std::string_view perch, const perch_stop::StopOutcome& stopped) {
  if (stopped.failure && !outcome.failure) outcome.failure = fmt::format("perch '{}': {}", perch, *stopped.failure);
}

}  // namespace

StopOutcome stop_live(std::string_view self_id, std::chrono::milliseconds grace) {
  StopOutcome outcome;
  const std::string psyche = live_ids::psyche_id(self_id);
  const auto wrapper = start::healthy_wrapper_pid(self_id);
  std::error_code ec;
  if (!fs::remove(veskery::ready_file(psyche), ec) && ec) {
    outcome.failure = fmt::format("the Psyche's ready marker could not be removed: {}", ec.message());
  }
  // The wrapper waits inside its inner poll; ending that poll wakes it to
  // find `ready` gone.
  note_failure(outcome, psyche, perch_stop::stop_perch(psyche));
  note_failure(outcome, self_id, perch_stop::stop_perch(self_id));
  if (wrapper) {
    if (wait_gone(*wrapper, grace)) {
      outcome.wrapper_exited = true;
    } else if (start::is_wrapper_process(*wrapper, self_id)) {
      outcome.wrapper_killed = perch_stop::kill_if_own_instance(*wrapper);
      if (!outcome.wrapper_killed && !outcome.failure) {
        outcome.failure = fmt::format("its Psyche wrapper (pid {}) could not be ended", *wrapper);
      }
    }
  }
  fs::remove(veskery::wrapper_pid_file(self_id), ec);
  return outcome;
}

int run(const StopArgs& args) {
  if (args.all && args.id) {
    live_ids::print_error("LIVE-STOP", "give a live agent's id or --all, not both");
    return 1;
  }
  if (args.all) {
    const auto perches = veskery_perches::enumerate_perches();
    if (!perches) {
      live_ids::print_error("LIVE-STOP", perches.error().message);
      return 1;
    }
    int stopped = 0;
    int failed = 0;
    for (const auto& [id, record] : *perches) {
      if (record.state != types::PerchState::Live || live_ids::id_problem(id)) continue;
      failed += report(id, stop_live(id)) ? 0 : 1;
      ++stopped;
    }
    if (stopped == 0) std::printf("No live agents.\n");
    return std::fflush(stdout) == 0 && failed == 0 ? 0 : 1;
  }
  const auto id = live_ids::resolve_self_id("LIVE-STOP", args.id);
  if (!id) return 1;
  const auto record = types::read_info(veskery::info_file(*id));
  if (!record || record->state != types::PerchState::Live) {
    live_ids::print_error("LIVE-STOP", fmt::format("no live agent '{}'", *id));
    return 1;
  }
  const bool stopped = report(*id, stop_live(*id));
  return std::fflush(stdout) == 0 && stopped ? 0 : 1;
}

}  // namespace vesk::live::stop
