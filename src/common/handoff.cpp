/*
 * Finds a vesk executable from the installed plugin list that could take over from the running
 * one. The install path is the first entry for PLUGIN_KEY in the installed-plugins JSON. Its
 * bin/vesk counts as a candidate only if it is a regular, executable file that is not the running
 * binary. HandoffWatch caches the parsed path, keyed on the list file's modification time and
 * size. spawn_and_wait_inherit_stdio runs a chosen executable to completion and turns its wait
 * status into an exit code.
 */
#include "common/handoff.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/veskery.hpp"
#include "common/win_spawn.hpp"

namespace vesk::handoff {
namespace {

std::optional<std::string> read_install_path(const fs::path& list_path) {
  auto text = veskery::read_file(list_path);
  if (!text) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, and the caller gets none instead
  // of a throw.
  auto json = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return extract_install_path(json);
}

// The successor candidate for an install path, when it is a regular executable
// file other than the one running now.
std::optional<fs::path> candidate_for(const std::string& install_path) {
  if (install_path.empty()) return std::nullopt;
  fs::path exe = fs::path(install_path) / "bin" / "vesk";
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(exe.c_str(), X_OK) != 0) return std::nullopt;
  // /proc/self/exe resolves to the running binary, so comparing canonical paths catches the same
  // file reached under another name.
  if (is_same_file(exe, "/proc/self/exe")) return std::nullopt;
  return exe;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal is mapped as a shell does: SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

fs::path installed_plugins_path() {
  return veskery::claude_config_dir() / "plugins" / "installed_plugins.json";
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& list) {
  if (!list.is_object()) return std::nullopt;
  auto plugins = list.find("plugins");
  if (plugins == list.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find(PLUGIN_KEY);
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  // If either path cannot be resolved (a missing file, for instance), the files count as
  // different.
  if (a == b) return true;
  std::error_code ea;
  std::error_code eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

std::optional<fs::path> handoff_available() {
  auto install_path = read_install_path(installed_plugins_path());
  if (!install_path) return std::nullopt;
  return candidate_for(*install_path);
}

std::optional<fs::path> HandoffWatch::check() {
  fs::path list_path = installed_plugins_path();
  struct stat st {};
  if (::stat(list_path.c_str(), &st) != 0) {
    stamp_.reset();
    install_path_.reset();
    return std::nullopt;
  }
  Stamp now{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_size)};
  // The list is reread only when its stamp changes. The candidate is still checked on every call,
  // because the executable can change while the list stays the same.
  if (!stamp_ || !(*stamp_ == now)) {
    stamp_ = now;
    install_path_ = read_install_path(list_path);
  }
  if (!install_path_) return std::nullopt;
  return candidate_for(*install_path_);
}

Result<int> spawn_and_wait_inherit_stdio(
    const fs::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_overrides,
    const volatile std::sig_atomic_t* stop_flag) {
  // `args` starts with the child's argv[0], which the command adds itself.
  win_spawn::Command cmd{exe, {}, win_spawn::env_with_overrides(env_overrides), std::nullopt};
  if (args.size() > 1) cmd.args.assign(args.begin() + 1, args.end());
  auto pid = win_spawn::spawn_inherit_stdio(cmd);
  if (!pid) {
    return Error(fmt::format("Failed to start {}: {}", exe.string(), pid.error().message), ErrorKind::Io);
  }

  bool forwarded = false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error(fmt::format("Failed to wait for {}: {}", exe.string(), std::strerror(errno)),
                   ErrorKind::Io);
    }
    // A stop request seen after an interrupted wait is passed on to the child once, as SIGTERM.
    // The loop keeps waiting, so the child's own exit status is what gets returned.
    if (stop_flag != nullptr && *stop_flag != 0 && !forwarded) {
      ::kill(*pid, SIGTERM);
      forwarded = true;
    }
  }
  return exit_code_of(status);
}

}  // namespace vesk::handoff
