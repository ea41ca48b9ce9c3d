// Process ids named by perch records, turned into answers: the Claude process
// above us, liveness, kill, and the two ids stored in info.json.
//
// Process ids come from files, so only 1..INT32_MAX is ever checked or
// signalled: a larger value would become a negative pid_t, which kill() reads
// as a process group (or, for -1, every process of the user).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace vesk::process {

namespace fs = std::filesystem;

// The owning Claude process: the first of up to 10 ancestors whose name,
// lower-cased, begins with "claude" (the kernel's command name or the base
// name of argv[0] may carry it), else the direct parent. None when this
// process has been re-parented to init or its parent cannot be read.
std::optional<uint32_t> get_parent_pid();

// True for a running process; false for a pid outside 1..INT32_MAX, a pid no
// process has, a zombie, or a process we may not signal.
bool is_process_alive(uint32_t pid);

// A process as a record names it: its pid and, where recorded, its start
// time (clock ticks after boot, the 22nd field of /proc/<pid>/stat). A pid
// alone names no process once that one has ended: the number is handed out
// again.
struct Identity {
  uint32_t pid = 0;
  std::optional<uint64_t> start_time;
  bool operator==(const Identity&) const = default;
};

// The process's start time now; none when it cannot be read.
std::optional<uint64_t> start_time(uint32_t pid);
// The process that holds `pid` now, with its start time when it can be read.
Identity identity_of(uint32_t pid);
// Whether the process that `process` names still runs: alive, and started
// when recorded. An identity without a start time (a record written before
// start times were kept) is the pid alone.
bool is_alive(const Identity& process);

// Waits at most `limit` for the process to end; true once it has (a zombie
// has ended). A readable `wake_fd` (a stop signal's self-pipe) ends the wait
// early, with false. A pid outside 1..INT32_MAX counts as ended.
bool wait_gone(uint32_t pid, std::chrono::milliseconds limit, int wake_fd = -1);

// Sends SIGKILL. Ignores pids outside 1..INT32_MAX and this process itself;
// nothing is reported.
void kill_process(uint32_t pid);

// The record's `pid` when it is a number; none for a text pid such as "BUSY",
// a missing or unreadable info.json.
std::optional<uint32_t> get_pid_from_info(const fs::path& perch_dir);
// The record's `parent_pid`; none when absent or the record is unreadable.
std::optional<uint32_t> get_parent_pid_from_info(const fs::path& perch_dir);
// The host process that owns the perch: `parent_pid` with its recorded start
// time; none when the record names none.
std::optional<Identity> owner_of(const types::InfoJson& record);
std::optional<Identity> get_owner_from_info(const fs::path& perch_dir);

// ---- building blocks, exposed for tests ----

// The one range check of a pid from outside (a file, a registry row): the
// value when it is in 1..INT32_MAX, else none.
std::optional<uint32_t> pid_in_range(int64_t value);
// A pid as a pid file holds it: decimal digits, maybe followed by white space
// such as a line end; none for anything else and outside 1..INT32_MAX.
std::optional<uint32_t> pid_from_text(std::string_view text);
// The pid_t for a pid from outside, or none when it is outside 1..INT32_MAX.
std::optional<pid_t> checked_pid(uint32_t pid);

struct ProcessEntry {
  uint32_t parent = 0;
  std::vector<std::string> names;  // command name, base name of argv[0]
};

// One process as /proc shows it now; none when it does not exist.
std::optional<ProcessEntry> read_process_entry(uint32_t pid);

// The parent walk over any process lookup, starting from `self`.
std::optional<uint32_t> find_claude_ancestor(
    uint32_t self, const std::function<std::optional<ProcessEntry>(uint32_t)>& lookup);

// The process's arguments from /proc/<pid>/cmdline; none when unreadable.
std::vector<std::string> process_args(uint32_t pid);

}  // namespace vesk::process
