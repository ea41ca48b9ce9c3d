// Where the agent CLI (the host that runs our hooks) keeps its files, and the
// variables it hands to a hook. The configuration directory itself is
// veskery::claude_config_dir(): CLAUDE_CONFIG_DIR, else ~/.claude.
#pragma once

#include <filesystem>
#include <optional>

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

// This executable's path as the session's shell should call it: the target
// of /proc/self/exe, without the kernel's " (deleted)" suffix of a replaced
// file; none when it cannot be read.
std::optional<fs::path> executable_path();

}  // namespace vesk::claude_host
