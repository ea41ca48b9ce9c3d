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

// ZNA_HOME when set and not empty, else platform_default(); created (mode 0700)
// when missing. Throws Fatal when it cannot be created, or when its absolute
// path is longer than MAX_HOME_PATH.
fs::path zna_home();
// $XDG_DATA_HOME/zna when XDG_DATA_HOME is absolute, else $HOME/.local/share/zna,
// else the user database's home directory; throws Fatal when none is known.
fs::path platform_default();

fs::path veskery_dir();  // <home>/veskery, created when missing
fs::path perch_dir(std::string_view id);  // never creates the perch
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);
fs::path psyche_dir();  // <home>/psyches/tracked, created when missing
fs::path echo_input_path(int64_t epoch);
fs::path pulse_dir();   // created when missing
fs::path status_dir();  // created when missing
fs::path bin_dir();     // created when missing
fs::path last_seen_version_path();

// $HOME, else the user database's home directory; throws Fatal when neither.
fs::path user_home_dir();
// Claude Code's configuration directory: CLAUDE_CONFIG_DIR, else ~/.claude.
fs::path claude_config_dir();
fs::path claude_projects_root();
std::string encode_project_path(const fs::path& path);
std::string to_forward_slash(const fs::path& path);

// "{nanoseconds since 1970}-{pid}"; throws Fatal on a clock before 1970.
std::string generate_session_id();
// Whole seconds since 1970; 0 on a clock set earlier.
int64_t now_epoch_secs();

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
