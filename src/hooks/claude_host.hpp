// Where the agent CLI (the host that runs our hooks) keeps its files, and the
// variables it hands to a hook. The configuration directory itself is
// veskery::claude_config_dir(): CLAUDE_CONFIG_DIR, else ~/.claude.
#pragma once

#include <filesystem>
#include <optional>

#include "hooks/hook_input.hpp"

namespace vesk::claude_host {

namespace fs = std::filesystem;

fs::path settings_path();      // <config>/settings.json
fs::path plugin_cache_dir();   // <config>/plugins/cache: <marketplace>/<plugin>/<version>/
// The session's file of shell export lines (CLAUDE_ENV_FILE, SessionStart
// hooks only); none when unset or empty.
std::optional<fs::path> env_file();
// The running plugin version's directory (CLAUDE_PLUGIN_ROOT); none when
// unset or empty.
std::optional<fs::path> plugin_root();
// CLAUDE_CODE_TEAM_NAME is present, even empty: a team member's session.
bool is_team_member();

// The session's project directory: CLAUDE_PROJECT_DIR, which stays the
// project's while the hook input's `cwd` follows the Bash tool's `cd`s; else
// that `cwd`. None when neither is an absolute path.
std::optional<fs::path> project_dir(const hook_input::Parsed& input);

// The session's transcript: the hook input's `transcript_path` when it is an
// absolute path; else where the host keeps it, in the folder it names after
// the project directory's real path (veskery::encode_project_path).
std::optional<fs::path> session_transcript(const hook_input::Parsed& input);

// This executable's path as the session's shell should call it: the target
// of /proc/self/exe, without the kernel's " (deleted)" suffix of a replaced
// file; none when it cannot be read.
std::optional<fs::path> executable_path();

}  // namespace vesk::claude_host
