// Starting a live agent: Self's listener perch, the Psyche's perch, and the
// detached Psyche wrapper (`vesk _psyche-wrapper ID PERIOD GEN NAME`) whose
// pid is kept in veskery::wrapper_pid_file. Revive ends what still runs of an
// agent first; reboot is revive for a live perch.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "road/agent_ids.hpp"

namespace vesk::live::start {

namespace fs = std::filesystem;

inline constexpr uint64_t DEFAULT_PERIOD_SECS = 1200;
inline constexpr std::string_view WRAPPER_COMMAND = "_psyche-wrapper";
// A started wrapper that ends within this did not start (the handoff rule).
inline constexpr std::chrono::milliseconds WRAPPER_PROOF{2000};
// How long a wrapper asked to end (SIGTERM) may take before it is killed: it
// ends its child's whole process group first, with SIGKILL after 5 s.
inline constexpr std::chrono::milliseconds WRAPPER_END_GRACE{10000};

// Why a --period cannot be used (0 would make the inner poll return at once:
// a busy loop of paid runs), or none.
std::optional<std::string> period_problem(const std::optional<uint64_t>& period);
// The period a revive keeps: the one the agent's wrapper recorded in the
// Psyche status, else the default.
uint64_t recorded_period(std::string_view self_id);

// The pid that veskery::wrapper_pid_file holds, when it holds one in 2..INT32_MAX.
std::optional<uint32_t> read_wrapper_pid(std::string_view self_id);

// True when the pid is alive, one of this tool's processes, and was started
// as `<command> <first argument> ...`: a reused pid never passes for one.
bool is_process_started_as(uint32_t pid, std::string_view command, std::string_view first_arg);
// is_process_started_as `_psyche-wrapper <self id>`.
bool is_wrapper_process(uint32_t pid, std::string_view self_id);
// The pid of the file when it names a running wrapper of this agent.
std::optional<uint32_t> healthy_wrapper_pid(std::string_view self_id);

// Copies the source to the target (creating the target's directory) and then
// empties the source; a target already there (the run before) becomes its
// ".1" first. Does nothing at all when the source is not a regular file, or
// is empty.
void relocate_log_file(const fs::path& source, const fs::path& target);

// The executable a background process of this tool is started from: this
// executable by its own path, so that the child's name is the tool's and any
// later version of the tool recognises it as one of its own; the /proc link
// when the file on disk is gone.
fs::path background_executable();

// "<self id>-psyche-<gen>-<HH>-<MM>" at the local time given.
std::string session_name(std::string_view self_id, uint32_t gen, std::time_t now);

struct StartOptions {
  std::string id;
  uint64_t period = DEFAULT_PERIOD_SECS;
  agent_ids::BumpKind kind = agent_ids::BumpKind::Start;
  fs::path exe;  // the executable started as the wrapper
  // The wrapper must live this long, or reach its first inner poll.
  std::chrono::milliseconds proof = WRAPPER_PROOF;
};

struct StartOutcome {
  uint32_t wrapper_pid = 0;
  bool already_running = false;  // a healthy wrapper was found; nothing was started
  uint32_t gen = 0;
  std::string session_name;
};

// Sets both perches up, bumps the agent-id file, relocates the last log,
// starts the wrapper and writes its pid file. A wrapper that ends before it
// proves itself is an error. The id must be checked; holds the agent's
// wrapper lock throughout.
Result<StartOutcome> start_live(const StartOptions& options);

struct WrapperEnd {
  bool exited = false;  // it ended on SIGTERM within the grace
  bool killed = false;  // it had to be killed
  bool stuck = false;   // it is still there: it could not be killed
};

// Ends the agent's wrapper when its pid file names one (identity checked):
// SIGTERM, so that it ends its turn's processes first, and SIGKILL when it
// is still there after the grace. Removes the pid file.
WrapperEnd end_wrapper(std::string_view self_id, std::chrono::milliseconds grace = WRAPPER_END_GRACE);

// The values of `live start ID [--period]`.
struct StartArgs {
  std::string id;
  std::optional<uint64_t> period;
};

// The values of `live revive ID [--period]`.
struct ReviveArgs {
  std::string id;
  std::optional<uint64_t> period;
};

// The values of `reboot [ID]`.
struct RebootArgs {
  std::optional<std::string> id;
};

// `live start`, `live revive` and the top-level `reboot`.
int run_start(const StartArgs& args);
int run_revive(const ReviveArgs& args);
int run_reboot(const RebootArgs& args);
// Start (or revive) and report, as `live fork` does after its copy.
int start_command(std::string_view tag, const std::string& id, const std::optional<uint64_t>& period,
                  agent_ids::BumpKind kind);

}  // namespace vesk::live::start
