// The context store's audit trail: the psyche directory is a Git repository,
// and each save of an agent's context becomes a commit "<id> g<gen> #<n>",
// with one lightweight tag "<id>-gen-<gen>" per generation. The generation
// comes from the Psyche status file, `status/<id>.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A `git` child that cannot be steered by the caller's repository variables:
// GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR
// and GIT_NAMESPACE are dropped, prompts are off, input is /dev/null.
subprocess::Command git_command(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt);

// Records the agent's files in `psyche_dir` as one commit and tags the
// generation once. Reports nothing but the no-Git warning, which goes to Self
// (from its Psyche) while Self's `ready` marker exists.
void commit_psyche_history(const fs::path& psyche_dir, std::string_view self_id);

}  // namespace vesk::live::context_history
