// The wrapper's start and end helpers: its log writer, the retirement of
// signoffs meant for an earlier generation, and the conversion of the
// monotonic launch time to epoch seconds and back (the handoff state file
// carries it across processes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vesk::wrapper::lifecycle {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Appends "[HH:MM:SS] message\n" (local time). Creates the file, never a
// directory; a failure is lost without a trace.
void log_line(const fs::path& log_path, std::string_view message);

// Marks every undelivered init_signoff envelope in the Psyche's spool as
// delivered, so that a signoff meant for an earlier wrapper does not end this
// one. Logs the count when there was one. Never fails.
void drain_stale_init_signoffs(std::string_view psyche_id, const fs::path& log_path);

int64_t instant_to_epoch(SteadyClock::time_point instant);
// Now for an epoch in the present or future, or one older than the clock.
SteadyClock::time_point epoch_to_instant(int64_t epoch);

}  // namespace vesk::wrapper::lifecycle
