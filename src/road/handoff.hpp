// Handing a running process over to a newer installed executable of the tool.
// The plugin cache can gain a newer version while a poll or a Psyche wrapper
// runs for days; these are the pieces both use to notice it and to start the
// successor. The environment names are a contract between versions: they
// never change.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vesk::handoff {

namespace fs = std::filesystem;

// "1" on the Psyche wrapper's inner poll: a pending handoff is left to the wrapper.
inline constexpr const char* UNDER_WRAPPER_ENV = "VESK_UNDER_WRAPPER";
// "1" on a successor wrapper.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "ZNA_WRAPPER_HANDOFF";
// Present on a process started as a handoff successor (only presence counts).
inline constexpr const char* HANDOFF_CHILD_ENV = "VESK_HANDOFF_CHILD";
// Present on a session started after a switch to another executable.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "ZNA_TRAMPOLINE_GUARD";

// Exit code of a poll that left a pending handoff to its wrapper (empty stdout).
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

// The plugin's key in Claude Code's installed-plugins list.
inline constexpr const char* PLUGIN_KEY = "zna@quelt";

// claude_config_dir()/plugins/installed_plugins.json
fs::path installed_plugins_path();

// "installPath" of the first entry under plugins["zna@quelt"] in the list's
// text, or none when the text is not JSON or any step of that path is missing
// or of the wrong type. Linear in the text whatever its shape.
std::optional<std::string> extract_install_path(std::string_view list_text);

// True when both paths are equal as paths (existing or not), or when both
// name the same file (device and inode, so a hard link counts as the same).
bool is_same_file(const fs::path& a, const fs::path& b);

// The one plugin layout: the executable stands directly in the version
// directory that installPath names.
fs::path installed_executable(const fs::path& install_path);

// True when a version directory's name ("1.10.12") is a version, read as the
// trampoline reads the plugin cache's directories, strictly newer than this
// build's.
bool is_newer_version(std::string_view version_dir);

// The executable a handoff would start: <installPath>/vesk, when running it is
// safe. installPath must be absolute and name a version directory strictly
// newer than this build; the file must be a regular executable file (not a
// link), owned by this user or root, writable by neither group nor others,
// and not the running executable. Reads the list every call; see HandoffWatch
// for loops.
std::optional<fs::path> handoff_available();

// handoff_available for a loop that asks on every turn: the list is parsed
// again only when its modification time or size changed, so a turn costs a
// stat of the list and of the candidate.
class HandoffWatch {
 public:
  std::optional<fs::path> check();

 private:
  struct Stamp {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_;
  std::optional<std::string> install_path_;
};

// Starts the executable with the arguments (argv[0] is the executable path),
// the current environment plus the overrides (each name replaced or added),
// and this process's standard streams; waits for it to end. Gives its exit
// code, or 128 + the signal number when a signal ended it. While waiting, a
// non-zero *stop_flag (set by a signal handler) is passed on once to the child
// as SIGTERM, so that stopping this process stops its successor too.
// `end_with_parent`: the child also gets SIGTERM when this process is killed
// outright (see subprocess::Command).
Result<int> spawn_and_wait_inherit_stdio(
    const fs::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_overrides,
    const volatile std::sig_atomic_t* stop_flag = nullptr, bool end_with_parent = false);

// True when VESK_HANDOFF_CHILD is set, to any text (the empty text included).
bool is_handoff_child();

// The argument list of a successor poll: "poll", id, "listen", then "--psyche"
// when psyche is set, else "--live" when live is set.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

}  // namespace vesk::handoff
