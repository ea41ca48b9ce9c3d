// A temporary vesk home, a fake agent CLI home and a project directory, and
// the real executable run as a hook with JSON on its standard input. The test
// process stands in for the session's Claude process: hook children are its
// children, so a perch owned by it carries parent_pid = getpid().
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "e2e/fake_host.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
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

  // The record fragment naming this test's "Claude process" as the owner, as
  // a perch linked to it records it: its pid and start time.
  static std::string owned_by_self() {
    return ",\"parent_pid\":" + self_pid() + ",\"parent_start_time\":" +
           std::to_string(process::start_time(static_cast<uint32_t>(::getpid())).value_or(0));
  }

  // A perch owned by this test's "Claude process", with a living recorded pid
  // unless one is given.
  std::filesystem::path perch(const std::string& id, const std::string& state, const std::string& session,
                              std::optional<std::string> pid = std::nullopt, bool owned = true,
                              bool ready = true) const {
    const std::string extra = owned ? owned_by_self() : "";
    return write_perch(home(), id, record_json(id, pid.value_or(self_pid()), session, state, extra), ready);
  }

  // A stand-in for the perch's own poll as the registry and `stop` see it: a
  // process of this user named vesk with the perch id among its arguments.
  // It waits on its standard input until it is ended.
  std::unique_ptr<Child> fake_poll(const std::string& id) const {
    const std::filesystem::path exe = home() / "fake-bin" / "vesk";
    if (!std::filesystem::exists(exe)) write_text_file(exe, "#!/bin/sh\nread line\n", true);
    auto poll = std::make_unique<Child>(exe.string(), std::vector<std::string>{"poll", id}, env());
    // Counted once the shell runs the script.
    EXPECT_TRUE(eventually([&] { return process::process_args(static_cast<uint32_t>(poll->pid())).size() >= 4; }));
    return poll;
  }

  // The perch's registry row naming `pid` as its listener, as a poll's
  // registration leaves it.
  bool register_listener(const std::string& id, uint32_t pid) const {
    auto conn = registry::open(veskery());
    if (!conn) return false;
    auto stmt = conn->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:9', ?2, 'now')");
    return stmt && stmt->bind(1, id) && stmt->bind(2, static_cast<int64_t>(pid)) && stmt->step().ok();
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
