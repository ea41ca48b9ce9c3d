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

#include "common/file_replace.hpp"
#include "common/json_sax.hpp"
#include "common/subprocess.hpp"
#include "common/version_text.hpp"
#include "common/veskery.hpp"

namespace vesk::handoff {
namespace {

// Deeper than any list the agent CLI writes; a deeper one is not read on.
constexpr int kMaxDepth = 32;

// Reads only what the handoff needs, the first entry's "installPath" under
// plugins[PLUGIN_KEY], in one pass that keeps nothing else: a list with any
// number of other entries, or of keys inside our own entry, costs linear
// time. A key given twice counts as its last value, as in a parsed document.
class InstallPathReader : public json_sax::ScalarsAlike {
 public:
  std::optional<std::string> found;

  bool string(string_t& val) override {
    const bool install_path = path_ == 4 && next_on_path();
    scalar();
    if (install_path) found = std::move(val);
    return true;
  }
  bool key(string_t& val) override {
    static const std::string_view kSteps[] = {"", "plugins", PLUGIN_KEY, "", "installPath"};
    pending_ = depth_ == path_ && path_ >= 1 && path_ <= 4 && !kSteps[path_].empty() && val == kSteps[path_];
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return enter(true);
    const bool next = next_on_path();
    begin_value();
    return enter(next && (path_ == 1 || path_ == 3));
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a root that is not an object names nothing
    const bool next = next_on_path();
    begin_value();
    return enter(next && path_ == 2);
  }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;    // containers open
  int path_ = 0;     // how many of them lie on the way to installPath
  bool pending_ = false;  // the key just read leads one step further
  int entries_ = 0;  // values met in our entry list

  // The value about to start is the next step: the value of a key on the
  // way, or the first value of our entry list.
  bool next_on_path() const {
    if (depth_ != path_) return false;
    return path_ == 3 ? entries_ == 0 : pending_;
  }

  // Whatever the value, it replaces what an earlier one of the same key gave.
  void begin_value() {
    if (next_on_path() && path_ != 3) found.reset();
    if (depth_ == path_ && path_ == 3) {
      if (entries_ == 0) found.reset();
      ++entries_;
    }
    pending_ = false;
  }

  bool scalar() override {
    begin_value();
    return true;
  }

  bool enter(bool on_path) {
    if (on_path) {
      ++path_;
      if (path_ == 3) entries_ = 0;
    }
    pending_ = false;
    return ++depth_ <= kMaxDepth;
  }

  bool leave() {
    if (path_ == depth_) --path_;
    --depth_;
    pending_ = false;
    return true;
  }
};

std::optional<std::string> read_install_path(const fs::path& list_path) {
  auto text = veskery::read_file(list_path);
  if (!text) return std::nullopt;
  return extract_install_path(*text);
}

// Whether running the file could hand this process to someone else: it must
// be a plain file (no link to follow), owned by us or root, and writable by
// nobody else.
bool is_trustworthy_executable(const fs::path& exe) {
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !file_replace::is_owner_only(st)) return false;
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

std::optional<std::string> extract_install_path(std::string_view list_text) {
  InstallPathReader reader;
  try {
    if (!nlohmann::json::sax_parse(list_text, &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return reader.found;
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
  const auto theirs = version_text::parse(version_dir, version_text::Sign::PlusAllowed);
  return theirs && *theirs > version_text::running();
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
