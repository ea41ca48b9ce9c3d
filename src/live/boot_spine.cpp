/*
 * Starts and runs an agent's Spine, a detached supervisor that keeps its Touch process alive and
 * relays the Touch's dead-Psyche reports to the agent. run_boot holds a per-Spine start lock. It
 * either reports a Spine already holding the run lock, or spawns one with SPINE_COMMAND and waits
 * briefly for it to claim its perch. run_spine_wrapper claims the perch and enters supervise. On
 * each turn, supervise restarts a dead Touch, drains the spool, and waits on the listener, passing
 * every message to handle_report, until the Spine's perch is no longer ready.
 */
#include "live/boot_spine.hpp"

#include <cctype>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/file_lock.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "live/live_ids.hpp"
#include "live/start.hpp"
#include "live/supervisor_perch.hpp"
#include "live/touch_loop.hpp"
#include "road/deliver.hpp"
#include "road/listener.hpp"
#include "road/spool.hpp"

namespace vesk::boot_spine {
namespace {

using Clock = std::chrono::steady_clock;
// The longest the listener waits per pass, so readiness and the Touch's liveness are rechecked
// roughly once a second.
constexpr auto TURN = std::chrono::seconds(1);
// A Touch that dies at once is restarted only after this pause, not on every turn.
constexpr auto TOUCH_RESTART_PAUSE = std::chrono::seconds(60);

bool is_id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

std::optional<uint32_t> spawn_touch(const std::string& spine_id, const std::string& touch_id) {
  auto pid = subprocess::spawn_detached_no_inherit(
      live::start::background_executable(), {std::string(touch_loop::TOUCH_COMMAND), spine_id, touch_id}, {});
  if (!pid) return std::nullopt;
  return *pid;
}

// The Spine's own loop: its listener for reports sent while it runs, its
// spool for those sent while it did not, and the Touch kept alive.
int supervise(const std::string& spine_id, const std::string& touch_id) {
  auto listener = listener::PerchListener::bind(spine_id, std::chrono::milliseconds(500));
  if (!listener) {
    live::live_ids::print_error("SPINE", listener.error().message);
    return 1;
  }
  std::optional<uint32_t> touch;
  std::optional<Clock::time_point> touch_started;
  while (live::supervisor_perch::is_ready(spine_id)) {
    const bool touch_alive = touch && process::is_process_alive(*touch);
    // A failed spawn still sets touch_started, so the next try also waits out the pause.
    if (!touch_alive && (!touch_started || Clock::now() - *touch_started >= TOUCH_RESTART_PAUSE)) {
      touch = spawn_touch(spine_id, touch_id);
      touch_started = Clock::now();
    }
    // Spooled messages are handled without an ack; only listener frames are acknowledged.
    if (auto drained = spool::drain_all(spine_id, veskery::veskery_dir())) {
      for (const auto& message : *drained) handle_report(spine_id, touch_id, message);
    }
    if (auto frame = listener->recv_blocking_until(Clock::now() + TURN)) {
      handle_report(spine_id, touch_id, frame->message);
      frame->ack();  // handled: its sender may count it delivered
    }
  }
  // The Touch ends with its own `ready`.
  std::error_code ec;
  // A removal error is ignored; the Spine exits with 0 either way.
  std::filesystem::remove(veskery::ready_file(touch_id), ec);
  return 0;
}

// The start lock is held until the new Spine has claimed its perch (or
// ended), so that the next boot finds it.
constexpr auto CLAIM_WAIT = std::chrono::seconds(10);

void wait_until_claimed(const std::string& spine_id, uint32_t pid) {
  const auto end = Clock::now() + CLAIM_WAIT;
  // Polls every 20 ms for up to CLAIM_WAIT and stops early once the Spine exits or is recorded as
  // the running instance. On timeout, run_boot still reports it started.
  while (Clock::now() < end && process::is_process_alive(pid) &&
         live::supervisor_perch::running_instance(spine_id, SPINE_COMMAND) != pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<std::string> extract_psyche_dead_id(std::string_view text) {
  // Takes the text after PSYCHE_DEAD_MARKER, up to the first '<' or newline, and trims it: the
  // marker followed by " a1-psyche\n..." yields "a1-psyche". An empty result, or any character
  // other than letters, digits, '-' and '_', gives none.
  const size_t at = text.find(PSYCHE_DEAD_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + PSYCHE_DEAD_MARKER.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = strings::trim(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return std::string(rest);
}

bool handle_report(std::string_view spine_id, std::string_view touch_id, const protocol::Message& message) {
  // Only reports from this Spine's own Touch are acted on.
  if (message.from != touch_id) return false;
  const auto psyche = extract_psyche_dead_id(message.body);
  if (!psyche || !psyche->ends_with("-psyche")) return false;
  // Dropping the suffix gives the agent's id ("a1-psyche" gives "a1"), which must itself pass the
  // id rules.
  const std::string self_id = psyche->substr(0, psyche->size() - std::string_view("-psyche").size());
  if (live::live_ids::id_problem(self_id)) return false;
  // Touch saw it twice; a revive or a handoff may have happened since.
  if (!live::supervisor_perch::is_ready(*psyche) || live::start::healthy_wrapper_pid(self_id)) return false;
  try {
    // A delivery failure thrown as a std::exception becomes false, so one failed report does not
    // end the supervise loop.
    deliver::deliver_body(self_id, spine_id,
                       fmt::format("PSYCHE_DEAD: {} (its wrapper is not running; restart it with $LIVE revive {})",
                                   *psyche, self_id));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int run_boot(const BootSpineArgs& args) {
  if (!live::live_ids::check_id("BOOT-SPINE", args.id, /*as_argument=*/true)) return 1;
  const std::string spine_id = live::supervisor_perch::spine_id_for(args.id);
  const std::string touch_id = live::supervisor_perch::touch_id_for(args.id);
  // The derived Touch id is checked in its own right before anything is locked or started.
  if (auto problem = live::live_ids::id_problem(touch_id)) {
    live::live_ids::print_error("BOOT-SPINE", *problem);
    return 1;
  }
  // Boots of one agent at once take turns: each sees the Spine the one
  // before it started.
  auto start_lock = file_lock::FileLock::acquire(veskery::supervisor_start_lock_file(spine_id));
  if (!start_lock) {
    live::live_ids::print_error("BOOT-SPINE", start_lock.error().message);
    return 1;
  }
  // An existing Spine is left alone and reported; the exit status then depends only on flushing
  // stdout.
  if (live::supervisor_perch::holds_run_lock(spine_id)) {
    const auto running = live::supervisor_perch::running_instance(spine_id, SPINE_COMMAND);
    std::printf("SPINE_RUNNING:%s (%s; nothing started)\n", spine_id.c_str(),
                running ? fmt::format("pid {}", *running).c_str() : "its pid is not recorded");
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto pid = subprocess::spawn_detached_no_inherit(live::start::background_executable(),
                                                  {std::string(SPINE_COMMAND), spine_id, touch_id}, {});
  if (!pid) {
    live::live_ids::print_error("BOOT-SPINE", fmt::format("could not start the Spine: {}", pid.error().message));
    return 1;
  }
  // Waiting while the start lock is held keeps the next boot from missing this Spine and starting
  // a second one.
  wait_until_claimed(spine_id, *pid);
  std::printf("SPINE_STARTED:%s (pid %u, touch %s)\n", spine_id.c_str(), *pid, touch_id.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_spine_wrapper(const SpineWrapperArgs& args) {
  // start_as claims the perch in the Spine state; on failure the process ends with 1 before any
  // Touch is started.
  const auto running = live::supervisor_perch::start_as("SPINE", args.spine_id, args.touch_id, args.spine_id,
                                                        types::PerchState::Spine);
  if (!running) return 1;
  return supervise(args.spine_id, args.touch_id);
}

}  // namespace vesk::boot_spine
