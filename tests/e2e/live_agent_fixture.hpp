// A live agent "velmo" on the real executable: a temporary home, a project,
// and the fake Claude CLI first on PATH, recording every call it answers.
// The wrapper that `live start` leaves running is ended by its pid file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "live/start.hpp"
#include "road/spool.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/git_identity.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk::test {

class LiveAgentE2e : public ::testing::Test {
 protected:
  // Installs the fake as `claude` (and as `dlx` when asked) and sets up the
  // children's environment; `self_session` stands for Self's session id.
  void install_fake_cli(bool with_dlx, const std::string& self_session) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(project_ / ".claude");
    const std::string fake = read_text_file(std::filesystem::path(VESK_TEST_HELPERS_DIR) / "fake-claude");
    write_text_file(bin_ / "claude", fake, true);
    if (with_dlx) write_text_file(bin_ / "dlx", fake, true);
    env_ = home_env(home());
    env_.set.push_back({"PATH", bin_.string() + ":" + std::getenv("PATH")});
    env_.set.push_back({"FAKE_CLAUDE_DIR", fake_dir_.string()});
    env_.set.push_back({"VESK_SESSION_ID", self_session});
    scoped_.set("ZNA_HOME", home().string());
  }

  // Hands the test identity's git variables on to the children.
  void add_git_identity() {
    for (const char* var : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                            "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      if (const char* v = std::getenv(var)) env_.set.push_back({var, v});
    }
  }

  void TearDown() override {
    if (auto pid = wrapper_pid(); pid && process::is_process_alive(*pid)) process::kill_process(*pid);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }

  std::optional<uint32_t> wrapper_pid() const {
    std::ifstream in(veskery::wrapper_pid_file("velmo"));
    uint32_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }

  // Ends every recorded fake CLI run still alive (one a test held), by the
  // pid it recorded.
  void end_recorded_calls() const {
    for (const auto& c : calls()) {
      const size_t at = c.find("\npid:");
      if (at == std::string::npos) continue;
      const auto pid = process::pid_from_text(c.substr(at + 5, c.find('\n', at + 5) - at - 5));
      if (pid && *pid > 1 && process::is_process_alive(*pid)) process::kill_process(*pid);
    }
  }

  // The recorded Claude calls, oldest first.
  std::vector<std::string> calls() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fake_dir_ / "calls", ec)) {
      if (e.path().extension() != ".tmp") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(read_text_file(f));
    return out;
  }

  std::vector<spool::SpoolRow> inbox(const std::string& id) const {
    auto rows = spool::peek_all(id, veskery::veskery_dir());
    return rows ? *rows : std::vector<spool::SpoolRow>{};
  }

  std::string log() const { return read_text_file(veskery::wrapper_log_file("velmo-psyche")); }

  // A newer installed version whose executable is the given file content.
  std::filesystem::path install_successor(const std::string& content) {
    const std::filesystem::path dir = dir_.path() / "cache" / "99.0.0";
    std::filesystem::create_directories(dir);
    write_text_file(dir / "vesk", content, true);
    write_text_file(home() / "claude-config" / "plugins" / "installed_plugins.json",
                    R"({"version":2,"plugins":{"zna@quelt":[{"installPath":")" + dir.string() + R"("}]}})");
    return dir / "vesk";
  }

  // A successor's executable that runs this one, after the shell text given.
  static std::string launcher(const std::string& before = {}) {
    return "#!/bin/sh\n" + before + "exec " + std::string(VESK_BINARY) + " \"$@\"\n";
  }

  // Bounds a wait for anything more from the running Psyche by a later event
  // of its own: it answers a later message (from "dave") only after every
  // turn the earlier ones could still cause, since a line taken again, an
  // answer delivered again and a spool row handed over again all come first.
  bool answers_a_later_message() const {
    const auto later = [&] {
      size_t n = 0;
      for (const auto& r : inbox("dave")) n += r.from_id == "velmo-psyche" && r.body == "answer:later";
      return n;
    };
    const size_t before = later();
    if (run_vesk({"send", "velmo-psyche", "dave"}, env_, "ask:later").code != 0) return false;
    return eventually([&] { return later() > before; }, std::chrono::seconds(60));
  }

  TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path project_ = dir_.path() / "project";
  std::filesystem::path fake_dir_ = dir_.path() / "fake-claude";
  ChildEnv env_;
  ScopedEnv scoped_;
  ScopedGitIdentity git_;
};

}  // namespace vesk::test
