// The tool's home directory and every path inside it. Nothing is cached: each
// call reads the environment again, so a change of ZNA_HOME applies at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>

#include "common/result.hpp"

namespace vesk::veskery {

namespace fs = std::filesystem;

// The longest home directory path (absolute, in bytes): it leaves room for
// "/veskery/", a 64-byte perch id and "/spool.db-journal" within SQLite's
// path limit.
inline constexpr size_t MAX_HOME_PATH = 400;

// Every name in the home is spelled here and nowhere else; the other modules
// own the formats. A `..._in(dir)` form names the file inside a directory the
// caller was handed (a listing of the veskery, a test's temporary perch); the
// other forms start from the home.

// ---- <home>: ZNA_HOME --------------------------------------------------------

// ZNA_HOME when set and not empty, else platform_default(); created (mode 0700)
// when missing. Throws Fatal when it cannot be created, or when its absolute
// path is longer than MAX_HOME_PATH.
fs::path zna_home();
// $XDG_DATA_HOME/zna when XDG_DATA_HOME is absolute, else $HOME/.local/share/zna,
// else the user database's home directory; throws Fatal when none is known.
fs::path platform_default();
// .psyche-wrapper-<self id>.pid: the running Psyche wrapper's pid in decimal;
// written by live/start, rewritten by the wrapper (live/wrapper/handoff_run)
// when it hands off to a newer executable.
fs::path wrapper_pid_file(std::string_view self_id);
// .psyche-wrapper-<self id>.lock: empty; live/start and live/stop hold its
// flock while they start or end the agent's wrapper, so that a start, a
// revive and a stop of one agent never interleave.
fs::path wrapper_start_lock_file(std::string_view self_id);
// .supervisor-<perch id>.lock: empty; a Spine or a Touch holds its flock for as
// long as it runs (live/supervisor_perch), so that an agent has one of each.
fs::path supervisor_lock_file(std::string_view perch_id);
// .supervisor-<perch id>.start.lock: empty; `live boot-spine` (live/boot_spine)
// holds its flock while it looks for a running Spine and starts one.
fs::path supervisor_start_lock_file(std::string_view perch_id);
// last-seen-version.json: the version reminder's sentinel (hooks/version_changelog).
fs::path last_seen_version_path();
// last-seen-version.lock: empty; the reminder's flock while it compares,
// advances the sentinel and queues its block (hooks/version_changelog).
fs::path last_seen_version_lock_path();

// ---- <home>/veskery: the perches and two shared files -----------------------

fs::path veskery_dir();  // created when missing
// .registry: the SQLite agent registry (road/registry), with SQLite's -wal and
// -shm beside it.
fs::path registry_file_in(const fs::path& veskery);
// .registry.corrupt-<epoch>: a damaged registry that road/registry set aside.
fs::path registry_set_aside_file_in(const fs::path& veskery, int64_t epoch);
// .session-cache: JSON, session id to perch id, of the hooks' perch lookup
// (road/hook_output).
fs::path session_cache_file();

// ---- <home>/veskery/<perch id>: one perch ------------------------------------

fs::path perch_dir(std::string_view id);  // never creates the perch
fs::path perch_dir_in(const fs::path& veskery, std::string_view id);
// info.json: the perch record (common/types); written by road/setup and the
// poll, rewritten by whoever takes the perch over.
fs::path info_file(std::string_view id);
fs::path info_file_in(const fs::path& perch);
// ready: empty marker, the perch is up (road/setup writes it, soft stops remove it).
fs::path ready_file(std::string_view id);
fs::path ready_file_in(const fs::path& perch);
// spool.db: the message spool, SQLite (road/spool).
fs::path spool_file_in(const fs::path& perch);
// .has-messages: empty marker touched after each spooled message (road/spool);
// its times tell the hooks whether to look.
fs::path has_messages_file_in(const fs::path& perch);
// .drain-lock: empty; the drainer's flock (road/spool).
fs::path drain_lock_file_in(const fs::path& perch);
// .hooks-read: one line of numbers, the marker as the last hook read that
// found nothing pending (hooks/hooks).
fs::path hooks_read_file_in(const fs::path& perch);
// .hooks-handout: JSON, where the hooks' hand-out stands (hooks/handout_state):
// the part of a split message that goes out next, and a hand-out at a prompt
// that the session's transcript has yet to confirm.
fs::path hooks_handout_file_in(const fs::path& perch);
// .last-commune-epoch: the commune cursor, decimal epoch seconds
// (road/veskery_perches writes it, live/wrapper/echo_commune reads it).
fs::path last_commune_epoch_path(std::string_view id);
// wrapper-state.json: a Psyche wrapper's state across a handoff
// (live/wrapper/wrapper_state).
fs::path wrapper_state_file(std::string_view psyche_id);
// .wrapper.lock: empty; the Psyche wrapper holds its flock for as long as it
// runs (live/wrapper/lifecycle), so that a handoff successor touches nothing
// of the Psyche's before its predecessor has ended.
fs::path wrapper_run_lock_file(std::string_view psyche_id);
// pending/: the Psyche's queue (live/wrapper/pending), outliving the wrapper:
// one file per message taken and not yet answered, m-<seq>.json, one per
// answer not yet delivered, o-<seq>.json (seq: 20 decimal digits, one counter
// for both), and state.json.
fs::path pending_dir(std::string_view psyche_id);
fs::path pending_dir_in(const fs::path& perch);
enum class PendingKind { Message, Answer };
struct PendingEntry {
  PendingKind kind = PendingKind::Message;
  uint64_t seq = 0;
  bool operator==(const PendingEntry&) const = default;
};
fs::path pending_entry_file_in(const fs::path& dir, PendingEntry entry);
// The entry a file name in pending/ names; none for any other name.
std::optional<PendingEntry> pending_entry_of(std::string_view filename);
fs::path pending_state_file_in(const fs::path& dir);
// dead-letters/<seq>-<epoch>.json: a message the Psyche set aside unanswered,
// with the reason (live/wrapper/pending).
fs::path dead_letter_dir(std::string_view psyche_id);
fs::path dead_letter_dir_in(const fs::path& perch);
fs::path dead_letter_file_in(const fs::path& dir, uint64_t seq, int64_t epoch);
// handover/<stamp>-<pid>.line: a line the Psyche's inner poll printed for its
// wrapper, stored before the poll acknowledged the message (road/handover);
// the wrapper takes it into its queue and removes it. <stamp>: nanoseconds
// since 1970, 20 decimal digits, so that names sort as the lines came.
fs::path handover_dir_in(const fs::path& perch);
fs::path handover_file_in(const fs::path& dir, uint64_t stamp_ns, uint32_t pid);
bool is_handover_file_name(std::string_view filename);
// The pid of the poll that wrote a hand-over file of this name; none for any
// other name.
std::optional<uint32_t> handover_file_writer(std::string_view filename);
// <line>.unreadable-<epoch>: a hand-over file that could not be read, set
// aside unread by the wrapper (road/handover).
fs::path handover_set_aside_file(const fs::path& file, int64_t epoch);
// pending.json: the queue's first form, one JSON document; live/wrapper/pending
// reads it once and moves what it holds into pending/.
fs::path pending_file(std::string_view psyche_id);
fs::path pending_file_in(const fs::path& perch);
// <file>.unreadable-<epoch>: a file of the queue (pending.json, an entry, the
// state, pending/ itself) that could not be read, set aside unread by
// live/wrapper/pending.
fs::path pending_set_aside_file(const fs::path& file, int64_t epoch);
// wrapper.log: the Psyche wrapper's log lines (live/wrapper/loop); live/start
// moves it to psyche_log_file() at the next start.
fs::path wrapper_log_file(std::string_view psyche_id);
// <log>.1 beside a log: its previous part, set aside whole when the log grew
// past its bound (live/wrapper/lifecycle rotates wrapper.log so), or the run
// before the last one (live/start keeps the relocated log so).
fs::path rotated_log_file(const fs::path& log);
// .more-done: empty sentinel that the idle hook touches (hooks/hook_idle) and
// whose age paces the echo commune (live/wrapper/echo_fire).
fs::path more_done_file(std::string_view psyche_id);
// poison, .idle-ready and inbox/*.msg: nothing writes them; a soft stop
// (road/soft_stop) deletes them when present.
fs::path poison_file_in(const fs::path& perch);
fs::path idle_ready_file_in(const fs::path& perch);
// .session-ended: empty marker that cleanup-session (hooks/cleanup) leaves on
// a perch it soft-stopped because its session ended; a later start of the same
// session takes such a perch back (road/hook_output). Every soft stop removes it.
fs::path session_ended_file_in(const fs::path& perch);
fs::path inbox_dir_in(const fs::path& perch);
inline constexpr std::string_view INBOX_MESSAGE_EXTENSION = ".msg";

// ---- <home>/psyches/tracked: the Psyche context store, a Git repository -----

fs::path psyche_dir();  // created when missing
// <self id>.md: the Psyche's context, Markdown (live/context).
fs::path context_file(std::string_view self_id);
// <self id>.md.trimmed-<epoch>: the oldest sections a trim left out of the
// context when no version of it could be recorded (live/context; `.2`, `.3`
// beside one of the same second).
fs::path trimmed_context_file(std::string_view self_id, int64_t epoch);
// <self id>-memformat.xml: the Psyche's memory, read by live/context.
fs::path memory_file(std::string_view self_id);
// <self id>.log: the last run's wrapper.log, kept with the history
// (live/start moves it, live/context_history commits it).
fs::path psyche_log_file(std::string_view self_id);
// psyches/history.lock: empty; live/context_history holds its flock while it
// records a version, so that two saves never meet in Git's index.
fs::path history_lock_file();
// echo-input-<epoch>.jsonl: a transcript excerpt for one echo commune
// (live/wrapper/echo_commune, echo_excerpt).
fs::path echo_input_path(int64_t epoch);

// ---- <home>/pulses, <home>/status, <home>/bin --------------------------------

fs::path pulse_dir();   // created when missing
// pulses/<self id>.json: the alarm store, a JSON array of {epoch, message}
// (road/new_alarm_store).
fs::path pulse_file(std::string_view self_id);
// <store>.lock beside an alarm store: empty, the writers' flock (road/new_alarm_store).
fs::path pulse_lock_file(const fs::path& store);
fs::path status_dir();  // created when missing
// status/<self id>.json: the Psyche's status record (live/context_history).
fs::path status_file(std::string_view self_id);
fs::path bin_dir();     // created when missing
// bin/psmux: the terminal multiplexer's executable (common/psmux); installed
// by hand, never written by the tool.
fs::path psmux_executable();

// ---- Outside the home: the agent CLI's and the project's directories -------

// $HOME, else the user database's home directory; throws Fatal when neither.
fs::path user_home_dir();
// Claude Code's configuration directory: CLAUDE_CONFIG_DIR, else ~/.claude.
fs::path claude_config_dir();
// <config>/projects: one folder per project, named by encode_project_path,
// holding its session transcripts (read by live/wrapper/echo_commune).
fs::path claude_projects_root();
// <config>/plugins: the agent CLI's plugin list (road/handoff) and cache (hooks/claude_host).
fs::path claude_plugins_dir();
// <project>/.claude: the project's own directory for the agent CLI, where
// road/agent_ids and road/drop_files keep their files.
fs::path project_claude_dir(const fs::path& project);
// The folder the agent CLI gives a project's transcripts, from the project's
// real path: every UTF-16 code unit outside [A-Za-z0-9] becomes '-' (an
// emoji two), and a name over 200 characters becomes its first 200, '-' and
// the base-36 absolute value of the path's 32-bit Java-style string hash.
std::string encode_project_path(const fs::path& path);
std::string to_forward_slash(const fs::path& path);

// "{nanoseconds since 1970}-{pid}"; throws Fatal on a clock before 1970.
std::string generate_session_id();
// Whole seconds since 1970; 0 on a clock set earlier.
int64_t now_epoch_secs();

// <file>.unreadable-<epoch> beside a file of the home: the file, which its
// reader could not read, set aside with its bytes (file_replace::set_aside)
// by the owner that writes it anew: the alarm store (road/new_alarm_store),
// the perch record (road/setup, road/poll), the Psyche's queue
// (live/wrapper/pending, through pending_set_aside_file).
fs::path unreadable_file(const fs::path& file, int64_t epoch);

// Perch-id rule: one plain path component (not empty, not "." or "..", no '/',
// '\' or ':'). Ids that become paths are checked with this first.
bool is_plain_component(std::string_view id);

// The one rule for an id that names a perch, kept by every command that
// creates, reads, sends to or fires for one, so that nothing piles up in a
// perch that no poll can read: a plain path component, valid UTF-8, no
// leading '-' (the id is passed on as an argument, where it would read as an
// option) and no leading '.' (such names are the home's own files, such as
// `.registry-wal`).
bool is_perch_id(std::string_view id);

// A directory of the home must belong to this user and be writable by nobody
// else, or another user could read or plant messages and registry rows (the
// rule OpenSSH applies to key files). The error is one line naming the
// directory and the fix.
Status check_private_dir(const fs::path& dir);

// Creates the directory and its missing parents, the new ones private to the
// user (0700): the home holds message bodies. Another process creating one at
// the same moment is no error. 0, or the errno of the step that failed
// (ENOTDIR when something other than a directory holds the path).
int create_private_dirs(const fs::path& dir);

// Replaces the target's content (mode 0600) through a private temporary file
// in the same directory and a rename, so readers see the old or the new text,
// never a mix. Not synced: these are small records rewritten often.
Status atomic_write_string(const fs::path& target, std::string_view text);

// How much of a file the tool is willing to read, and whether a symbolic link
// at the path is followed. The tool's own files are never links, so their
// readers refuse one.
struct ReadLimits {
  size_t max_bytes = 16 * 1024 * 1024;
  bool follow_links = true;
};
inline constexpr ReadLimits OWN_FILE{16 * 1024 * 1024, false};

// The whole file as bytes, or an error naming the path. Only a regular file is
// read, and without ever blocking: a FIFO or device planted at the path (or a
// link to one) is an error at once, never a hang or an endless read. A file
// larger than the limit is an error too.
Result<std::string> read_file(const fs::path& path, ReadLimits limits = {});

}  // namespace vesk::veskery
