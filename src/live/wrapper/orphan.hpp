// A Psyche whose Self is gone (terminal closed, host crashed, no signoff):
// the wrapper has the handler summarise Self's last transcript for the
// Psyche, gives Self a grace period to come back, and then sends the Psyche
// its init_signoff envelope and tells its loop to stop. A Self that went
// away by signing off is no orphan: its signoff, still waiting for the
// wrapper, ends the agent through its final session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/subprocess.hpp"

namespace vesk::wrapper::orphan {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds ORPHAN_GRACE{5};

// Self counts as alive while its `ready` marker exists and the Claude process
// that owns it (`parent_pid`) lives; without a recorded owner, while its
// listener (`pid`) lives; with neither (a text pid, an unreadable record),
// always. The owner comes first: a re-polled listener gets a new pid while the
// owner stays, so a re-poll never looks like a death.
bool self_alive_rule(bool ready, std::optional<uint32_t> parent_pid, std::optional<uint32_t> pid,
                     const std::function<bool(uint32_t)>& process_alive);
// The rule applied to Self's perch files as they are now.
bool is_self_alive(std::string_view self_id);

bool classify_orphan_return(bool still_gone);

// "_echo-commune", "--force", session id, Self id, Psyche id: the values stand
// in positional slots whatever they hold. Never "--forward-to-self": Self is
// gone and has no inbox for the brief.
std::vector<std::string> build_orphan_fire_args(std::string_view session_id, std::string_view self_id,
                                                std::string_view psyche_id);

// Self's recorded Claude session id; none when info.json is missing,
// unreadable or holds an empty id.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

struct Captured {
  int32_t exit_code = -1;  // -1: ended by a signal, or killed at the bound
  uint64_t stdout_bytes = 0;
  uint64_t stderr_bytes = 0;
  bool operator==(const Captured&) const = default;
};
struct SpawnFailed {
  std::string error;
  bool operator==(const SpawnFailed&) const = default;
};
// Only the sizes of what the handler wrote: its output stays out of the log.
using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// The handler's run: waited for within the summary run's own bound (and a
// margin for the excerpt and the deliveries), past which it is killed, and
// bound to its caller's life.
subprocess::Command orphan_fire_command(const fs::path& exe, const std::vector<std::string>& args);
// What the check logs of a finished run.
DispatchOutcome outcome_of(const Result<subprocess::CapturedOutput>& run);

// Runs orphan_fire_command and waits for it; once `stop_fd` is readable, it
// is killed.
DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args, int stop_fd = -1);

// What the check needs of the wrapper.
struct OrphanContext {
  std::string self_id;
  std::string psyche_id;
  fs::path exe;
  std::function<void(const std::string&)> log;
  // The init_signoff envelope for a timestamp, without a final commune.
  std::function<std::string(const std::string& timestamp)> init_signoff_envelope;
  // Anonymous delivery to a perch; failures stay inside.
  std::function<void(const std::string& target, const std::string& body)> deliver;
  std::function<DispatchOutcome(const fs::path&, const std::vector<std::string>&)> dispatch =
      [](const fs::path& program, const std::vector<std::string>& args) { return dispatch_orphan_fire(program, args); };
  std::chrono::milliseconds grace = ORPHAN_GRACE;
  // Waits out the grace period (the wrapper's wait ends early on a stop).
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Whether a signoff waits undelivered for the Psyche; none: never.
  std::function<bool()> signoff_waiting;
};

// True when Self is confirmed gone and the wrapper loop must end.
bool check_orphan(const OrphanContext& ctx);

}  // namespace vesk::wrapper::orphan
