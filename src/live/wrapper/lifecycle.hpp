// The wrapper's start and end helpers: its log writer, the retirement of
// signoffs meant for an earlier start of the agent, the look for a signoff
// still on its way, the stop signal, and the conversion of the monotonic
// launch time to epoch seconds and back (the handoff state file carries it
// across processes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/file_lock.hpp"
#include "common/result.hpp"
#include "road/spool.hpp"

namespace vesk::wrapper::lifecycle {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The log is set aside whole (one old part kept) once it reaches this size:
// a wrapper runs for weeks.
inline constexpr uint64_t LOG_ROTATE_BYTES = 10ULL * 1024 * 1024;

// Appends "[HH:MM:SS] message\n" (local time). Creates the file, never a
// directory; a failure is lost without a trace. A log that has reached
// LOG_ROTATE_BYTES first becomes veskery::rotated_log_file (replacing the
// older part).
void log_line(const fs::path& log_path, std::string_view message);

// Whether a spooled row reaches the wrapper as an init_signoff envelope: the
// line its poll prints for the row, read as the wrapper reads that output. A
// message that only quotes an envelope is printed inside a msg envelope and
// is no signoff.
bool is_signoff_row(const spool::SpoolRow& row);

// Marks every undelivered init_signoff envelope in the Psyche's spool as
// delivered, so that a signoff meant for an earlier start of the agent does
// not end this one. Logs the count when there was one. Never fails.
void drain_stale_init_signoffs(std::string_view psyche_id, const fs::path& log_path);

// True when a signoff waits undelivered in the Psyche's spool: an init_signoff
// envelope, or the announcement of a signoff drop file.
bool signoff_waiting(std::string_view psyche_id);

// Installs the handlers of SIGTERM, SIGINT and SIGHUP (once per process) and
// returns a descriptor that is readable for good once one of them came: a
// wait on a child or a pause that watches it ends at once, however late in
// the wait the signal comes.
int install_stop_signal();
// Whether the descriptor of install_stop_signal is readable; false for -1.
bool stop_requested(int stop_fd);
// Sleeps for the duration or until the descriptor is readable; true when a
// stop cut it short.
bool pause_unless_stopped(int stop_fd, std::chrono::milliseconds duration);

// Every wrapper of a Psyche holds the Psyche's run lock (`.wrapper.lock`) for
// as long as it runs, and takes it before it reads or changes anything of the
// Psyche's: its queue, its session state, its perch. A handoff successor so
// waits until its predecessor has ended; one that dies before (within its
// proof) has changed nothing behind the predecessor that goes on. Waits at
// most `bound`, and ends the wait when a stop comes; the error says which.
Result<file_lock::FileLock> hold_run_lock(std::string_view psyche_id, int stop_fd, std::chrono::milliseconds bound);

int64_t instant_to_epoch(SteadyClock::time_point instant);
// Now for an epoch in the present or future, or one older than the clock.
SteadyClock::time_point epoch_to_instant(int64_t epoch);

}  // namespace vesk::wrapper::lifecycle
