#include "live/start.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_lock.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "live/live_ids.hpp"
#include "road/perch_stop.hpp"
#include "road/poll.hpp"
#include "road/setup.hpp"

namespace vesk::live::start {
namespace {

Status set_up_perches(const std::string& id) {
  setup::SetupOptions psyche;
  psyche.id = live_ids::psyche_id(id);
  psyche.psyche = true;
  // The Psyche's Claude session is its own, never Self's.
  psyche.session_id = veskery::generate_session_id();
  if (auto made = setup::setup_perch(psyche); !made) return made.error();

  setup::SetupOptions self;
  self.id = id;
  self.live = true;  // session id: VESK_SESSION_ID, else a new one
  self.keep_running_poll = true;  // a reboot from the Self session keeps its poll
  if (auto made = setup::setup_perch(self); !made) return made.error();
  return {};
}

}  // namespace

std::optional<uint32_t> read_wrapper_pid(std::string_view self_id) {
  auto text = veskery::read_file(veskery::wrapper_pid_file(self_id));
  if (!text) return std::nullopt;
  const auto pid = process::pid_from_text(*text);
  // Pid 1 is init, never a wrapper this tool started.
  if (pid == 1u) return std::nullopt;
  return pid;
}

bool is_process_started_as(uint32_t pid, std::string_view command, std::string_view first_arg) {
  if (!perch_stop::is_own_instance(pid)) return false;
  const auto args = process::process_args(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == command && args[i + 1] == first_arg) return true;
  }
  return false;
}

bool is_wrapper_process(uint32_t pid, std::string_view self_id) {
  return is_process_started_as(pid, WRAPPER_COMMAND, self_id);
}

std::optional<uint32_t> healthy_wrapper_pid(std::string_view self_id) {
  auto pid = read_wrapper_pid(self_id);
  if (pid && is_wrapper_process(*pid, self_id)) return pid;
  return std::nullopt;
}

void relocate_log_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) return;
  // An empty log (the last start's, moved already) has nothing to keep, and
  // must not push the run before it out.
  if (fs::file_size(source, ec) == 0 || ec) return;
  fs::create_directories(target.parent_path(), ec);
  // The run before the last one stays beside it.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) {
    fs::rename(target, veskery::rotated_log_file(target), ec);
  }
  if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec) || ec) return;
  (void)veskery::atomic_write_string(source, "");
}

fs::path background_executable() {
  const fs::path exe = subprocess::self_exe();
  std::error_code ec;
  return fs::is_regular_file(exe, ec) ? exe : fs::path(subprocess::kSelfExeLink);
}

std::string session_name(std::string_view self_id, uint32_t gen, std::time_t now) {
  return fmt::format("{}-psyche-{}-{}", self_id, gen, time::format_local(now, "%H-%M"));
}

std::optional<std::string> period_problem(const std::optional<uint64_t>& period) {
  if (period && *period == 0) return "--period must be at least 1 second";
  return std::nullopt;
}

uint64_t recorded_period(std::string_view self_id) {
  const auto status = context_history::read_psyche_status(self_id);
  return status && status->period != 0 ? status->period : DEFAULT_PERIOD_SECS;
}

WrapperEnd end_wrapper(std::string_view self_id, std::chrono::milliseconds grace) {
  WrapperEnd end;
  if (auto pid = healthy_wrapper_pid(self_id)) {
    const bool asked = perch_stop::terminate_if_own_instance(*pid);
    if (asked && process::wait_gone(*pid, grace)) {
      end.exited = true;
    } else if (is_wrapper_process(*pid, self_id)) {
      end.killed = perch_stop::kill_if_own_instance(*pid);
      end.stuck = !end.killed;
    } else {
      end.exited = asked;  // it ended just after the grace
    }
  }
  std::error_code ec;
  fs::remove(veskery::wrapper_pid_file(self_id), ec);
  return end;
}

namespace {

// The wrapper that runs the Psyche after `pid` ended: a handoff successor
// that took it over names itself in the pid file.
std::optional<uint32_t> handed_on_to(uint32_t pid, std::string_view self_id) {
  auto named = healthy_wrapper_pid(self_id);
  if (named && *named != pid) return named;
  return std::nullopt;
}

// Waits until the wrapper has started its first inner poll (the Psyche's
// record then names the poll), or has lived for the proof time; the wrapper
// that runs the Psyche then (it may have handed it on to a newer version's
// at once), or none when it ended before either.
std::optional<uint32_t> wrapper_proves_itself(uint32_t pid, std::string_view self_id,
                                              std::chrono::milliseconds proof) {
  const fs::path psyche_perch = veskery::perch_dir(live_ids::psyche_id(self_id));
  const auto end = std::chrono::steady_clock::now() + proof;
  constexpr std::chrono::milliseconds STEP{50};
  while (std::chrono::steady_clock::now() < end) {
    if (process::wait_gone(pid, STEP)) return handed_on_to(pid, self_id);
    if (process::get_pid_from_info(psyche_perch)) return pid;
  }
  if (process::is_process_alive(pid)) return pid;
  return handed_on_to(pid, self_id);
}

}  // namespace

Result<StartOutcome> start_live(const StartOptions& options) {
  const std::string& id = options.id;
  // Two starts of one agent at once would each find no wrapper and start
  // one; a stop between a revive's end and its start would leave a wrapper
  // without its Psyche's `ready`.
  auto lock = file_lock::FileLock::acquire(veskery::wrapper_start_lock_file(id));
  if (!lock) return lock.error();
  StartOutcome outcome;
  if (options.kind == agent_ids::BumpKind::Revive) {
    end_wrapper(id);
  } else if (auto running = healthy_wrapper_pid(id)) {
    outcome.wrapper_pid = *running;
    outcome.already_running = true;
    return outcome;
  }
  // An inner poll left by an ended wrapper would compete with the new
  // wrapper's for the Psyche's messages.
  perch_stop::stop_perch(live_ids::psyche_id(id));

  auto status = context_history::read_psyche_status(id);
  outcome.gen = status ? status->generation : 0;
  if (status && status->period != options.period) {
    status->period = options.period;
    (void)context_history::write_psyche_status(id, *status);  // the wrapper writes it again at its session start
  }
  outcome.session_name = session_name(id, outcome.gen, static_cast<std::time_t>(veskery::now_epoch_secs()));

  if (auto made = set_up_perches(id); !made) return made.error();
  agent_ids::bump(id, options.kind);
  // The last run's wrapper log joins the store, where the next save records it.
  relocate_log_file(veskery::wrapper_log_file(live_ids::psyche_id(id)), veskery::psyche_log_file(id));

  auto pid = subprocess::spawn_detached_no_inherit(
      options.exe,
      {std::string(WRAPPER_COMMAND), id, std::to_string(options.period), std::to_string(outcome.gen),
       outcome.session_name},
      {});
  if (!pid) return Error(fmt::format("could not start the Psyche wrapper: {}", pid.error().message));
  outcome.wrapper_pid = *pid;
  if (auto written = veskery::atomic_write_string(veskery::wrapper_pid_file(id), fmt::format("{}\n", *pid)); !written) {
    return Error(fmt::format("wrapper started (pid {}) but its pid file could not be written: {}", *pid,
                             written.error().message));
  }
  const auto running = wrapper_proves_itself(*pid, id, options.proof);
  if (!running) {
    std::error_code ec;
    fs::remove(veskery::wrapper_pid_file(id), ec);
    return Error(fmt::format("the Psyche wrapper (pid {}) ended within its first seconds; see {}", *pid,
                             veskery::wrapper_log_file(live_ids::psyche_id(id)).string()));
  }
  outcome.wrapper_pid = *running;
  return outcome;
}

int start_command(std::string_view tag, const std::string& id, const std::optional<uint64_t>& period,
                  agent_ids::BumpKind kind) {
  if (!live_ids::check_id(tag, id, /*as_argument=*/true)) return 1;
  if (auto role = live_ids::role_perch_problem(id)) {
    live_ids::print_error(tag, *role);
    return 1;
  }
  if (auto problem = period_problem(period)) {
    live_ids::print_error(tag, *problem);
    return 1;
  }
  StartOptions options;
  options.id = id;
  options.period = period ? *period : kind == agent_ids::BumpKind::Revive ? recorded_period(id) : DEFAULT_PERIOD_SECS;
  options.kind = kind;
  options.exe = background_executable();
  auto outcome = start_live(options);
  if (!outcome) {
    live_ids::print_error(tag, outcome.error().message);
    return 1;
  }
  if (outcome->already_running) {
    std::printf("LIVE_RUNNING:%s (Psyche wrapper pid %u already runs; nothing started)\n", id.c_str(),
                outcome->wrapper_pid);
  } else {
    std::printf("LIVE_STARTED:%s (Psyche wrapper pid %u, generation %u, session %s)\n", id.c_str(),
                outcome->wrapper_pid, outcome->gen, outcome->session_name.c_str());
  }
  std::printf("Listen as Self: $VESK poll %s listen --live\n", id.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_start(const StartArgs& args) {
  return start_command("START", args.id, args.period, agent_ids::BumpKind::Start);
}

int run_revive(const ReviveArgs& args) {
  return start_command("REVIVE", args.id, args.period, agent_ids::BumpKind::Revive);
}

int run_reboot(const RebootArgs& args) {
  std::optional<std::string> id = args.id;
  if (!id) id = perch_stop::own_perch();
  if (!id) {
    live_ids::print_error("REBOOT", "no perch belongs to this session; give the live agent's id");
    return 1;
  }
  if (!live_ids::check_id("REBOOT", *id, /*as_argument=*/true)) return 1;
  const auto record = types::read_info(veskery::info_file(*id));
  if (!record || record->state != types::PerchState::Live) {
    live_ids::print_error("REBOOT", fmt::format("'{}' is not a live agent; only live agents can be rebooted", *id));
    return 1;
  }
  return start_command("REBOOT", *id, std::nullopt, agent_ids::BumpKind::Revive);
}

}  // namespace vesk::live::start
