// A live agent started, revived or rebooted from its own Self session, whose
// stream poll is still listening: the perch record keeps naming that poll, so
// signoff and cleanup can end it and no orphan warning asks for a second one.
#include <csignal>
#include <optional>

#include "e2e/poll_fixture.hpp"
#include "live/start.hpp"
#include "support/fake_wrapper.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_env.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class LiveStartKeepsPoll : public test::PollE2E {
 protected:
  void SetUp() override {
    PollE2E::SetUp();
    for (const auto& [name, value] : env.set) scoped_.set(name, value);
    for (const auto& name : env.unset) scoped_.unset(name);
    // live start records the agent in the working directory's agent-id file.
    cwd_.emplace(work);
    fake_wrapper_ = test::install_fake_vesk(scratch.path());
  }
  void TearDown() override {
    for (uint32_t pid : started_) test::end_detached(pid);
  }

  uint32_t start_again(agent_ids::BumpKind kind) {
    live::start::StartOptions options;
    options.id = "selfy";
    options.kind = kind;
    options.exe = fake_wrapper_;  // stands in for the wrapper
    auto outcome = live::start::start_live(options);
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (outcome) started_.push_back(outcome->wrapper_pid);
    return outcome ? outcome->wrapper_pid : 0;
  }

  std::filesystem::path fake_wrapper_;
  std::vector<uint32_t> started_;
  test::ScopedEnv scoped_;
  std::optional<test::ScopedCwd> cwd_;
};

TEST_F(LiveStartKeepsPoll, ARunningSelfPollKeepsItsPidAndAnEndedOneIsNotKept) {
  auto poll = start_poll({"poll", "selfy", "--setup", "--live"});
  ASSERT_TRUE(poll->running());
  const auto poll_pid = static_cast<uint32_t>(poll->pid());
  ASSERT_TRUE(test::eventually([&] {
    const auto rec = info("selfy");
    return rec && rec->pid.number() == poll_pid;
  }));
  for (auto kind : {agent_ids::BumpKind::Start, agent_ids::BumpKind::Revive}) {
    start_again(kind);
    const auto rec = info("selfy");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid.number(), poll_pid);
    EXPECT_EQ(rec->state, types::PerchState::Live);
  }
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(5s), 0);
  start_again(agent_ids::BumpKind::Revive);
  const auto rec = info("selfy");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->pid.number());
}

}  // namespace
}  // namespace vesk
