#include "road/handoff.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"

namespace vesk::handoff {
namespace {

// Only "plugins" and its plugin key are kept while parsing: a list with
// hundreds of thousands of other entries then parses in linear time, where
// the order-keeping object's linear lookups would take minutes.
bool keep_only_our_entry(int depth, nlohmann::ordered_json::parse_event_t event,
                         nlohmann::ordered_json& parsed) {
  if (event != nlohmann::ordered_json::parse_event_t::key) return true;
  if (depth == 1) return parsed == "plugins";
  if (depth == 2) return parsed == PLUGIN_KEY;
  return true;
}

std::optional<std::string> read_install_path(const fs::path& list_path) {
  auto text = veskery::read_file(list_path);
  if (!text) return std::nullopt;
  auto json = nlohmann::ordered_json::parse(*text, keep_only_our_entry, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return extract_install_path(json);
}

// Dotted decimal components ("1.10.11" -> 1, 10, 11), or none when the text is
// anything else.
std::optional<std::vector<uint64_t>> version_parts(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t pos = 0;
  while (true) {
    const size_t dot = std::min(text.find('.', pos), text.size());
    const std::string_view digits = text.substr(pos, dot - pos);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == text.size()) return parts;
    pos = dot + 1;
  }
}

// Whether running the file could hand this process to someone else: it must
// be a plain file (no link to follow), owned by us or root, and writable by
// nobody else.
bool is_trustworthy_executable(const fs::path& exe) {
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return ::access(exe.c_str(), X_OK) == 0;
}

// The successor for an install path, when running it is safe: see handoff_available.
std::optional<fs::path> candidate_for(const std::string& install_path) {
  if (install_path.empty() || install_path.front() != '/') return std::nullopt;
  const fs::path dir = fs::path(install_path).lexically_normal();
  if (!is_newer_version(dir.has_filename() ? dir.filename().native() : dir.parent_path().filename().native())) {
    return std::nullopt;
  }
  fs::path exe = installed_executable(dir);
  if (!is_trustworthy_executable(exe)) return std::nullopt;
  if (is_same_file(exe, subprocess::kSelfExeLink)) return std::nullopt;
  return exe;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

fs::path installed_plugins_path() {
  return veskery::claude_plugins_dir() / "installed_plugins.json";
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
  if (a == b) return true;
  // Device and inode rather than canonical paths: a hard link is the same file.
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

fs::path installed_executable(const fs::path& install_path) { return install_path / "vesk"; }

bool is_newer_version(std::string_view version_dir) {
  const auto theirs = version_parts(version_dir);
  const auto ours = version_parts(VESK_VERSION);
  return theirs && ours && *theirs > *ours;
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
    const volatile std::sig_atomic_t* stop_flag, bool end_with_parent) {
  // `args` starts with the child's argv[0], which the command adds itself.
  subprocess::Command cmd{exe, {}, subprocess::env_with_overrides(env_overrides), std::nullopt};
  cmd.end_with_parent = end_with_parent;
  if (args.size() > 1) cmd.args.assign(args.begin() + 1, args.end());
  auto pid = subprocess::spawn_inherit_stdio(cmd);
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
    if (stop_flag != nullptr && *stop_flag != 0 && !forwarded) {
      ::kill(*pid, SIGTERM);
      forwarded = true;
    }
  }
  return exit_code_of(status);
}

bool is_handoff_child() { return std::getenv(HANDOFF_CHILD_ENV) != nullptr; }

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace vesk::handoff
