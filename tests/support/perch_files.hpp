// Test helpers for perch files: a private temporary directory, a scoped
// environment variable and a scoped working directory, and writers for the
// files of a perch. Header-only so that unit and e2e tests share it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::test_perches {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vesk-perches") {
    std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record in the compact form the tool writes; `pid` and `extra` are raw
// JSON fragments ("1234", "\"BUSY\"", ",\"parent_pid\":7").
inline std::string record_json(const std::string& id, const std::string& pid,
                               const std::string& session = "sid", const std::string& state = "listener",
                               const std::string& extra = "") {
  return "{\"vesk_id\":\"" + id + "\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\",\"pid\":" +
         pid + ",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"" + extra + "}";
}

// A perch directory under <home>/veskery with its record and, when asked, its
// `ready` marker.
inline fs::path write_perch(const fs::path& home, const std::string& dir_name, const std::string& info,
                            bool ready = true) {
  const fs::path dir = home / "veskery" / dir_name;
  write_text(dir / "info.json", info);
  if (ready) write_text(dir / "ready", "");
  return dir;
}

}  // namespace vesk::test_perches

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace vesk::test_perches {

// Runs argv (searched in PATH) to its end with no shell; its exit status, or
// -1 when it could not be started or did not exit normally.
inline int run_argv(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesk::test_perches
