// What the Spine and the Touch share: each runs as one of this tool's own
// processes with a perch of its own (state spine or touch, its own pid
// recorded, `ready` as its run signal), and only one process at a time runs
// as a given perch (a lock held for its whole run).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/file_lock.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace vesk::live::supervisor_perch {

// "<id>-spine" and "<id>-touch" for `live boot-spine <id>`.
std::string spine_id_for(std::string_view id);
std::string touch_id_for(std::string_view id);

// Sets the perch up for the calling process: state, this pid, `ready`.
Status claim_perch(std::string_view perch_id, types::PerchState state);

// The start of the Spine or the Touch: both ids checked (they are arguments
// of the processes each starts), the run lock of its own perch taken (see
// veskery::supervisor_lock_file) and the perch claimed. The lock is held as
// long as the value lives. None after "<tag>: ..." on standard error, also
// when another process already runs as that perch.
std::optional<file_lock::FileLock> start_as(std::string_view tag, std::string_view spine_id,
                                            std::string_view touch_id, std::string_view own_id,
                                            types::PerchState state);

// True while some process holds the perch's run lock, or when it cannot be
// told.
bool holds_run_lock(std::string_view perch_id);

// True while the perch's `ready` marker exists.
bool is_ready(std::string_view perch_id);

// The pid recorded in the perch when it is a process of this tool started
// with `command` and the perch id as its first argument.
std::optional<uint32_t> running_instance(std::string_view perch_id, std::string_view command);

}  // namespace vesk::live::supervisor_perch
