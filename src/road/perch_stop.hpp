// Ending perches: `stop` and the repairs of `doctor --fix`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::perch_stop {

// True when the process is alive, belongs to this user (real and effective
// uid) and runs this very executable (same file by device and inode), or its
// name is "vesk". Process ids are reused quickly, so nothing is killed on the
// strength of a recorded number alone.
bool is_own_instance(uint32_t pid);
// The same, and the perch id is one of its arguments: the process serves that
// perch (its poll, or a supervisor started for it), not one that got its pid.
bool is_perch_process(uint32_t pid, std::string_view id);

// Ends the process when, and only when, it is one of this tool's; never this
// process itself. True when a signal was delivered.
bool kill_if_own_instance(uint32_t pid);
// The same with SIGTERM: asks the process to end, so that it can end what it
// started first.
bool terminate_if_own_instance(uint32_t pid);
// Ends the process only when it is the perch's own (is_perch_process).
bool kill_if_perch_process(uint32_t pid, std::string_view id);

struct StopOutcome {
  std::optional<uint32_t> killed;    // the listener that was ended
  std::optional<uint32_t> spared;    // a recorded pid that is alive but not ours
  std::optional<std::string> failure;  // why the perch may still look up (a read-only home)
};

// Kills the perch's recorded listener (see kill_if_perch_process), removes its
// registry row and soft-stops it. The id must already be a plain component.
StopOutcome stop_perch(std::string_view id);

// The perch of the calling session: by VESK_SESSION_ID, else by the Claude
// process above this one.
std::optional<std::string> own_perch();

}  // namespace vesk::perch_stop
