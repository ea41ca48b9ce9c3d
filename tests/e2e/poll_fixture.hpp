// Shared ground for the poll end-to-end tests: a temporary home, children of
// the real executable in it, and looks at the perch's files and registry row.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

class PollE2E : public ::testing::Test {
 protected:
  test::TempDir scratch;
  fs::path home = scratch.path() / "home";
  fs::path work = scratch.path() / "work";  // the children's working directory
  ChildEnv env = home_env(home);

  void SetUp() override { fs::create_directories(work); }

  fs::path veskery() const { return home / "veskery"; }
  fs::path info_path(const std::string& id) const { return veskery() / id / "info.json"; }

  RunResult vesk(const std::vector<std::string>& args, const std::string& input = {},
                 std::chrono::milliseconds timeout = 20s) {
    return run_vesk(args, env, input, timeout, work);
  }

  RunResult send(const std::string& target, const std::string& from, const std::string& body) {
    std::vector<std::string> args{"send", target};
    if (!from.empty()) args.push_back(from);
    return vesk(args, body);
  }

  std::optional<uint32_t> registered_pid(const std::string& id) const {
    if (!fs::exists(veskery() / ".registry")) return std::nullopt;
    return registry::lookup_pid(id, veskery());
  }

  std::unique_ptr<Child> spawn(const std::vector<std::string>& args, const ChildEnv* with = nullptr) {
    return std::make_unique<Child>(VESK_BINARY, args, with ? *with : env, work);
  }

  // Starts a poll and waits until its listener is registered.
  std::unique_ptr<Child> start_poll(const std::vector<std::string>& args, const ChildEnv* with = nullptr) {
    auto child = spawn(args, with);
    const std::string id = args.at(1);
    const auto pid = static_cast<uint32_t>(child->pid());
    EXPECT_TRUE(eventually([&] { return registered_pid(id) == pid || !child->running(); }))
        << "poll never registered";
    EXPECT_TRUE(child->running()) << child->err();
    return child;
  }

  // A stop signal ends a stream poll at its next turn, so a message that the
  // poll of `id` prints after a command has run shows that the command sent
  // it none: the poll's later event, not a pause, bounds the absence.
  ::testing::AssertionResult prints_a_later_message(Child& poll, const std::string& id) {
    const std::string body = "a later message";
    if (const auto sent = send(id, "you", body); sent.code != 0) {
      return ::testing::AssertionFailure() << "send failed: " << sent.err;
    }
    const auto line = poll.read_line(10s);
    if (!line) return ::testing::AssertionFailure() << "the poll printed nothing: " << poll.err();
    if (line->find(body) == std::string::npos) return ::testing::AssertionFailure() << "the poll printed " << *line;
    return ::testing::AssertionSuccess();
  }

  int64_t pending(const std::string& id) const {
    auto n = spool::pending_count(id, veskery());
    return n ? *n : -1;
  }

  std::optional<types::InfoJson> info(const std::string& id) const { return types::read_info(info_path(id)); }
};

}  // namespace vesk::test
