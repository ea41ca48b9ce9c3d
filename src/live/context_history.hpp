// The context store's audit trail: the psyche directory is a Git repository,
// and each save of an agent's context becomes a commit "<id> g<gen> #<n>",
// with one lightweight tag "<id>-gen-<gen>" per generation. The generation
// comes from the Psyche status file, `status/<id>.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_lock.hpp"
#include "common/result.hpp"
#include "common/subprocess.hpp"

namespace vesk::live::context_history {

namespace fs = std::filesystem;

struct PsycheStatus {
  uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  // The pulse period the wrapper runs with, so that a revive keeps it; 0:
  // not recorded (a status written before it was).
  uint64_t period = 0;

  bool operator==(const PsycheStatus&) const = default;
};

inline constexpr std::string_view NO_GIT_WARNING =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

// Strict: all three keys present with their types, no key twice; other keys
// are ignored, and so is a "period" that is no whole number. None on any
// failure.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// The one writer of the status file (replaced atomically).
Status write_psyche_status(std::string_view self_id, const PsycheStatus& status);
std::string render_psyche_status(const PsycheStatus& status);

// How long one Git run in the store may take before it is ended.
inline constexpr std::chrono::seconds GIT_TIME_LIMIT{60};
// The author and committer of every commit in the store.
inline constexpr std::string_view STORE_AUTHOR_NAME = "vesk";
inline constexpr std::string_view STORE_AUTHOR_EMAIL = "vesk@localhost";

// A `git` child that nothing of the caller's or the user's Git setup can
// steer: every inherited GIT_* variable is dropped (GIT_DIR, GIT_CONFIG_COUNT,
// GIT_CONFIG_PARAMETERS, ...), the system and global configuration are not
// read, hooks, fsmonitor and signing are off, the identity is the store's own,
// discovery stops at the working directory's parent, prompts are off, input
// is /dev/null, and the run is ended after GIT_TIME_LIMIT.
subprocess::Command git_command(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt);

// The store's repository is its own: `.git` is a directory inside it, not a
// link and not a file that points elsewhere.
bool is_store_repository(const fs::path& psyche_dir);

// The store's lock (`psyches/history.lock`): every read-modify-write of a
// context file holds it from its read to its history commit, and so does
// each commit, so that no writer's change is undone by another's.
using StoreLock = file_lock::FileLock;
Result<StoreLock> lock_store();

// Records the agent's files in `psyche_dir` as one commit and tags the
// generation once, the caller holding the store's lock. An error when the
// version could not be recorded: of kind NotFound when git cannot run at all
// (nothing is said to anyone), otherwise a `.git` that is not the store's
// own, or an init, add or commit that failed or ran out of time.
Status record_version(const StoreLock& held, const fs::path& psyche_dir, std::string_view self_id);

// The no-Git warning to Self (from its Psyche), while Self's `ready` marker
// exists.
void tell_self_no_git(std::string_view self_id);

// record_version under the store's lock; when git cannot run, Self is told
// (tell_self_no_git) and the error is of kind NotFound: a save without Git
// counts as done, but no caller may take it for a recorded version.
Status commit_psyche_history(const fs::path& psyche_dir, std::string_view self_id);

}  // namespace vesk::live::context_history
