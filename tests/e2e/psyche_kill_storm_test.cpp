// The Psyche wrapper killed outright (SIGKILL) again and again while messages
// stream in, each time started again at once (every tenth time by `live
// revive`, which also ends a poll the killed one left): no message may be
// lost and none answered twice, wherever the kill lands (in its inner poll's
// hand-over, its queue's record, a turn, the answer's record or delivery).
// Four shards of 50 kills among 100 messages run side by side.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "support/child.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int MESSAGES = 100;
constexpr int KILLS = 50;

class PsycheKillStormE2e : public test::LiveAgentE2e, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    install_fake_cli(false, "selfs-session");
    add_git_identity();
    env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
    env_.set.push_back({"FAKE_HOST_SECONDS", "300"});
  }

  // A wrapper started as `live start` starts it, without waiting for its
  // first poll; its pid goes into the pid file.
  void start_wrapper() {
    subprocess::EnvList env;
    for (auto& [name, value] : subprocess::current_env()) {
      const auto named = [&](const std::string& n) { return n == name; };
      if (std::any_of(env_.unset.begin(), env_.unset.end(), named)) continue;
      if (std::any_of(env_.set.begin(), env_.set.end(), [&](const auto& p) { return p.first == name; })) continue;
      env.emplace_back(name, value);
    }
    for (const auto& pair : env_.set) env.push_back(pair);
    auto pid = subprocess::spawn_detached_no_inherit(VESK_BINARY, {"_psyche-wrapper", "velmo", "30", "0", "storm"}, env);
    ASSERT_TRUE(pid) << pid.error().message;
    test::write_text_file(veskery::wrapper_pid_file("velmo"), std::to_string(*pid) + "\n");
  }

  // How often each answer reached bob, by message number.
  std::map<int, int> answers() const {
    std::map<int, int> seen;
    for (const auto& r : inbox("bob")) {
      if (r.from_id != "velmo-psyche" || !r.body.starts_with("answer:k")) continue;
      ++seen[std::stoi(r.body.substr(8))];
    }
    return seen;
  }
};

TEST_P(PsycheKillStormE2e, NoMessageIsLostOrAnsweredTwice) {
  std::mt19937 random(GetParam());
  test::Child host((bin_ / "claude").string(),
                   {"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "30"}, env_, project_);
  ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 30s))
      << log();

  std::atomic<int> sent{0};
  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    std::mt19937 gaps(GetParam() + 1);
    for (int i = 1; i <= MESSAGES; ++i) {
      if (test::run_vesk({"send", "velmo-psyche", "bob"}, env_, "ask:k" + std::to_string(i)).code != 0) {
        send_failed = true;
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(gaps() % 40));
    }
  });
  int kills = 0;
  for (; kills < KILLS; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
    const auto pid = wrapper_pid();
    if (pid && process::is_process_alive(*pid)) process::kill_process(*pid);
    if (kills % 10 != 9) {
      start_wrapper();
      continue;
    }
    const auto revived = test::run_vesk({"live", "revive", "velmo"}, env_, {}, 30s, project_);
    if (revived.code != 0) ADD_FAILURE() << "revive " << kills << ": " << revived.out << revived.err;
  }
  sender.join();
  ASSERT_FALSE(send_failed);
  ASSERT_TRUE(test::eventually([&] { return answers().size() == MESSAGES; }, 90s))
      << answers().size() << " of " << MESSAGES << " answered\n"
      << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  int twice = 0;
  for (const auto& [n, times] : answers()) {
    EXPECT_EQ(times, 1) << "k" << n;
    twice += times > 1;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(kills, KILLS);
  host.signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PsycheKillStormE2e, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace vesk
