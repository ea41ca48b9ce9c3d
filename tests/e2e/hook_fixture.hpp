// A temporary vesk home, a fake agent CLI home and a project directory, and
// the real executable run as a hook with JSON on its standard input. The test
// process stands in for the session's Claude process: hook children are its
// children, so a perch owned by it carries parent_pid = getpid().
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road/spool.hpp"
#include "e2e/fake_host.hpp"
#include "support/hook_json.hpp"
#include "support/perch_files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk::test {

// Never a live process: Linux caps pids at 4194304.
inline constexpr const char* kDeadPid = "2147483646";

class HookTest : public testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& project() const { return project_.path(); }
  std::filesystem::path veskery() const { return home() / "veskery"; }
  const FakeHost& host() const { return host_; }

  // The host sets CLAUDE_PID to its own pid for every hook; this test is the
  // host.
  ChildEnv env() const {
    ChildEnv e = host_.env(home());
    e.set.push_back({"CLAUDE_PID", self_pid()});
    return e;
  }

  RunResult hook(const std::string& command, const std::string& input, ChildEnv e) const {
    return run_vesk({command}, e, input, std::chrono::seconds(20), project());
  }
  RunResult hook(const std::string& command, const std::string& input) const { return hook(command, input, env()); }

  static std::string self_pid() { return std::to_string(::getpid()); }

  // A perch owned by this test's "Claude process", with a living recorded pid
  // unless one is given.
  std::filesystem::path perch(const std::string& id, const std::string& state, const std::string& session,
                              std::optional<std::string> pid = std::nullopt, bool owned = true,
                              bool ready = true) const {
    const std::string extra = owned ? ",\"parent_pid\":" + self_pid() : "";
    return write_perch(home(), id, record_json(id, pid.value_or(self_pid()), session, state, extra), ready);
  }

  std::vector<spool::SpoolRow> pending(const std::string& id) const {
    auto rows = spool::peek_all(id, veskery());
    return rows ? *rows : std::vector<spool::SpoolRow>{};
  }

 private:
  TempDir home_;
  FakeHost host_;
  TempDir project_;
};

}  // namespace vesk::test
