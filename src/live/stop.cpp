/*
 * Takes a live agent down: the Psyche's `ready` marker is removed, the wrapper is ended through
 * start::end_wrapper, and then the Psyche's perch and Self's perch are stopped. Each step runs
 * even after an earlier one failed, and only the first failure is kept in the StopOutcome. run
 * stops one resolved id or, with --all, every perch in the Live state, printing one line per agent
 * through report and turning any failure or a failed flush of stdout into exit status 1.
 */
#include "live/stop.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/file_lock.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "road/perch_stop.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::live::stop {
namespace {

namespace fs = std::filesystem;

// "LIVE_STOPPED" only when the agent is down; otherwise one error line.
bool report(std::string_view id, const StopOutcome& o) {
  // Returns false so that run can count this agent as failed.
  if (o.failure) {
    live_ids::print_error("LIVE-STOP", fmt::format("live agent '{}' could not be taken down: {}", id, *o.failure));
    return false;
  }
  std::string line = fmt::format("LIVE_STOPPED:{}", id);
  if (o.wrapper_killed) line += " (Psyche wrapper ended after the grace period)";
  std::printf("%s\n", line.c_str());
  return true;
}

// Keeps only the first failure: one already set by the ready marker or a stuck wrapper is not
// replaced by a perch failure.
void note_failure(StopOutcome& outcome, std::string_view perch, const perch_stop::StopOutcome& stopped) {
  if (stopped.failure && !outcome.failure) outcome.failure = fmt::format("perch '{}': {}", perch, *stopped.failure);
}

}  // namespace

// `lock` lives until the return, so the whole stop runs under the wrapper start lock. Removing
// `ready` before ending the wrapper also keeps the Touch, which checks only Psyches with `ready`,
// from reporting this wrapper as dead.
StopOutcome stop_live(std::string_view self_id, std::chrono::milliseconds grace) {
  // Without the lock (a home that cannot take it) the stop still goes on.
  auto lock = file_lock::FileLock::acquire(veskery::wrapper_start_lock_file(self_id));
  const std::string psyche = live_ids::psyche_id(self_id);
  std::error_code ec;
  StopOutcome outcome;
  // remove returns false with no error when the marker is already gone, and that is no failure.
  if (!fs::remove(veskery::ready_file(psyche), ec) && ec) {
    outcome.failure = fmt::format("the Psyche's ready marker could not be removed: {}", ec.message());
  }
  const start::WrapperEnd end = start::end_wrapper(self_id, grace);
  outcome.wrapper_exited = end.exited;
  outcome.wrapper_killed = end.killed;
  if (end.stuck && !outcome.failure) outcome.failure = "its Psyche wrapper could not be ended";
  // What an ended wrapper may have left: its inner poll.
  note_failure(outcome, psyche, perch_stop::stop_perch(psyche));
  // Self's perch goes last, after everything that could still run for it.
  note_failure(outcome, self_id, perch_stop::stop_perch(self_id));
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
      // `stopped` counts every attempted agent, failed ones included, so "No live agents." is
      // printed only when no perch qualified; that case exits 0.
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
  // A missing or unreadable info file is reported the same way as a perch in another state.
  if (!record || record->state != types::PerchState::Live) {
    live_ids::print_error("LIVE-STOP", fmt::format("no live agent '{}'", *id));
    return 1;
  }
  const bool stopped = report(*id, stop_live(*id));
  return std::fflush(stdout) == 0 && stopped ? 0 : 1;
}

}  // namespace vesk::live::stop
