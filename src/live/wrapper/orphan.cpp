/*
 * Decides whether a Psyche's Self is gone and, if so, runs the orphan teardown. Self is alive
 * while its ready marker exists and its recorded owner process, or else its listener, lives. When
 * it is not, and no signoff waits, the check runs a bounded `_echo-commune --force` on Self's
 * recorded session, logging only exit code and output sizes, then waits a grace period and checks
 * again. Only if Self is still gone does it deliver the init_signoff envelope to a ready Psyche
 * and report that the loop must end. All wrapper effects come in through OrphanContext.
 */
#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace vesk::wrapper::orphan {
namespace {

// The handler's own steps besides its summary run: the excerpt and a few
// deliveries.
constexpr std::chrono::minutes kHandlerMargin{1};

// Merges several lambdas into one visitor, so std::visit can pick the overload for each variant
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A filesystem error counts as the path being absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// For ready, parent 42 dead and pid 43 alive, the result is false: the parent decides and the pid
// is never checked.
bool self_alive_rule(bool ready, std::optional<uint32_t> parent_pid, std::optional<uint32_t> pid,
                     const std::function<bool(uint32_t)>& process_alive) {
  if (!ready) return false;
  if (parent_pid) return process_alive(*parent_pid);
  if (pid) return process_alive(*pid);
  return true;
}

bool is_self_alive(std::string_view self_id) {
  const fs::path dir = veskery::perch_dir(self_id);
  const bool ready = path_exists(veskery::ready_file(self_id));
  if (!ready) return false;
  // The host is alive only as the process recorded: a number it left behind
  // may name another process by now.
  const auto owner = process::get_owner_from_info(dir);
  // When the pid is the owner's, the full owner record is checked, so a reused number does not
  // pass as alive; any other pid gets a bare liveness check.
  const auto alive = [&](uint32_t pid) {
    return owner && owner->pid == pid ? process::is_alive(*owner) : process::is_process_alive(pid);
  };
  return self_alive_rule(ready, owner ? std::optional<uint32_t>(owner->pid) : std::nullopt,
                         process::get_pid_from_info(dir), alive);
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

std::vector<std::string> build_orphan_fire_args(std::string_view session_id, std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune", "--force", std::string(session_id), std::string(self_id), std::string(psyche_id)};
}

// An empty recorded id is treated the same as no id.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  auto info = types::read_info(veskery::info_file(self_id));
  if (!info || info->session_id.empty()) return std::nullopt;
  return std::move(info->session_id);
}

subprocess::Command orphan_fire_command(const fs::path& exe, const std::vector<std::string>& args) {
  subprocess::Command cmd{exe, args, {}, std::nullopt};
  // The bound is the summary run's own limit plus one minute, and the child ends with its parent.
  cmd.time_limit = echo_commune::SUMMARY_TIME_LIMIT + kHandlerMargin;
  cmd.end_with_parent = true;
  return subprocess::no_window(cmd);
}

DispatchOutcome outcome_of(const Result<subprocess::CapturedOutput>& run) {
  // A spawn failure keeps only its message; a finished run keeps its exit code and byte counts.
  if (!run) return SpawnFailed{run.error().message};
  return Captured{run->exit_code, run->stdout.size(), run->stderr.size()};
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args, int stop_fd) {
  subprocess::Command cmd = orphan_fire_command(exe, args);
  cmd.stop_fd = stop_fd;
  return outcome_of(subprocess::run_captured(cmd));
}

bool check_orphan(const OrphanContext& ctx) {
  if (is_self_alive(ctx.self_id)) return false;
  // `live signoff` ends Self and then its signoff waits for the wrapper's
  // next poll: the final session must run, not the orphan's teardown.
  if (ctx.signoff_waiting && ctx.signoff_waiting()) {
    ctx.log("Self is gone and its signoff is waiting: taking the signoff first");
    return false;
  }

  // Without a UUID-shaped session id the fire is skipped, but the teardown below still runs.
  const auto session = read_self_session_uuid_from_info(ctx.self_id);
  if (!session) {
    ctx.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  } else if (!id_validate::is_uuid_shape(*session)) {
    ctx.log("[ECHO-FIRE] orphan-path: Self info.json.session_id is not a session id; skipping echo-commune");
  } else {
    ctx.log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (bounded)");
    // The default dispatch waits for the handler to finish before the grace period starts.
    const auto outcome = ctx.dispatch(ctx.exe, build_orphan_fire_args(*session, ctx.self_id, ctx.psyche_id));
    ctx.log(std::visit(Overloaded{[](const Captured& c) {
                                    return fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} "
                                                       "stderr_bytes={}",
                                                       c.exit_code, c.stdout_bytes, c.stderr_bytes);
                                  },
                                  [](const SpawnFailed& f) {
                                    return fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", f.error);
                                  }},
                       outcome));
  }

  ctx.log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
  // The envelope goes only once Self is confirmed gone: sent before the grace
  // period, it would reach the next poll of a Self that came back and end it.
  const std::string stamp = time::format_local(veskery::now_epoch_secs(), "%Y-%m-%dT%H:%M:%S%:z");
  ctx.pause(ctx.grace);

  const bool still_gone = !is_self_alive(ctx.self_id);
  if (!still_gone) {
    ctx.log("Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(false);
  }
  ctx.log("Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
  // The envelope goes only to a Psyche whose ready file exists; either way a Self still gone
  // returns true.
  if (path_exists(veskery::ready_file(ctx.psyche_id))) {
    try {
      ctx.deliver(ctx.psyche_id, ctx.init_signoff_envelope(stamp));
    } catch (const std::exception& e) {
      ctx.log(fmt::format("INIT_SIGNOFF delivery failed: {}", e.what()));
    }
  }
  return classify_orphan_return(true);
}

}  // namespace vesk::wrapper::orphan
