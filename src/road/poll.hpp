// `vesk poll` and `vesk setup`: how an agent receives its messages, and the
// helpers of the poll loop (drop-file scan, loop deadline, handoff checks).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace vesk::poll {

namespace fs = std::filesystem;

// A drop file that a Self agent left for its Psyche: kind "commune" or
// "signoff", and its path as forward-slash text.
struct DropFile {
  std::string kind;
  std::string path;
  bool operator==(const DropFile&) const = default;
};

// The drop files <project>/.claude/<id>-commune.md and <id>-signoff.md that
// exist as regular files (a link is never announced), in that order. Never
// opens them. An id that is not one plain path component gives an empty list.
std::vector<DropFile> scan_drop_files(const fs::path& home, std::string_view id);

// Remembers what was announced, so that a drop file is announced once and
// again only when it changed (modification time or size) or when `repeat` has
// passed since its last announcement.
class DropAnnouncer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropAnnouncer(Clock::duration repeat = std::chrono::minutes(1)) : repeat_(repeat) {}

  // The files of the scan that are due for an announcement now; forgets the
  // files that are gone, so that one dropped again is announced at once.
  std::vector<DropFile> due(const std::vector<DropFile>& scanned, Clock::time_point now);

 private:
  struct Seen {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    Clock::time_point announced;
  };
  Clock::duration repeat_;
  std::map<std::string, Seen> seen_;
};

// The instant the current wait must end: now + base_ms, or earlier when the
// next alarm (Unix seconds) is due sooner; an alarm in the past gives now.
// Values too large for the clock saturate at its maximum.
std::chrono::steady_clock::time_point compute_loop_deadline(
    uint64_t base_ms, std::optional<int64_t> next_alarm_epoch);

// True when VESK_HANDOFF_CHILD is set, to any text (the empty text included).
bool is_handoff_child();

// The argument list of a successor poll: "poll", id, "listen", then "--psyche"
// when psyche is set, else "--live" when live is set.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// ---- setup ----

struct SetupOptions {
  std::string id;
  std::string mode = "listen";
  bool live = false;
  bool psyche = false;
  std::optional<std::string> session_id;  // else VESK_SESSION_ID, else generated
  // The earlier record's pid stays when it names this perch's own poll, still
  // running: it goes on listening, and whoever ends the perch must find it.
  bool keep_running_poll = false;
};

// The state a perch set up with these flags gets: psyche, live or listener.
types::PerchState setup_state(bool live, bool psyche);

// A new record for the perch: started now, the state of the flags, the
// session id of --session-id, else VESK_SESSION_ID, else a generated one, the
// owning Claude process as parent_pid and the working directory as cwd.
types::InfoJson fresh_record(const SetupOptions& options);

// Makes the perch exist: its directory, info.json (pid "BUSY" until a poll
// listens; an earlier record's project_history kept) and the ready marker,
// all private to the user. The caller has checked the id.
Result<types::InfoJson> setup_perch(const SetupOptions& options);

// Prints "<tag>: invalid perch id '<id>'" and returns true when the id breaks
// the perch-id rule.
bool refused_perch_id(std::string_view tag, std::string_view id);

// `vesk setup`: sets the perch up and prints one line naming it. Exit status.
int run_setup_with(const SetupOptions& options);

// ---- poll ----

// Shortest and longest listener slice: --timeout 0 must not spin a core, and
// a huge --timeout must still let the loop turn to its spool, alarms and
// drop files now and then.
inline constexpr uint64_t MIN_SLICE_MS = 10;
inline constexpr uint64_t MAX_SLICE_MS = 10'000;
uint64_t clamp_slice_ms(uint64_t timeout_ms);

// SIGTERM, SIGINT and SIGHUP set the returned flag (and interrupt a wait:
// no SA_RESTART); SIGPIPE is ignored. Idempotent.
const volatile std::sig_atomic_t* install_stop_signal_handlers();

// `vesk setup`, with the parsed values mapped onto the setup options (which
// `live start` fills without a command line).
int run_setup(const cli::Commands::Setup& args);

// `vesk poll` (--timeout in milliseconds, --pulse-interval in seconds). Exit
// status: 0 after --once's line, a pulse trigger or a stop signal; 2 only for
// a handoff left to the wrapper (or a successor's 2); 1 on refusals and
// failures.
int run_poll(const cli::Commands::Poll& args);

}  // namespace vesk::poll
