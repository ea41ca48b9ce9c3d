// The wrapper loop with its outside world replaced: scripted inner polls,
// scripted Claude answers, recorded deliveries and spawns, and a clock the
// test moves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "common/veskery.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk::wrapper::loop {
namespace {

using std::chrono::seconds;

struct Poll {
  int32_t code;
  std::string out;
};

struct Delivery {
  std::string target, from, body;
  bool operator==(const Delivery&) const = default;
};

class WrapperLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ZNA_WRAPPER_HANDOFF");
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    // Self is alive: its perch is up and its owner is this test process. Its
    // project, where its drop files are, is "proj" in the home.
    test::write_text_file(veskery::ready_file("velmo"), "");
    const auto me = std::to_string(::getpid());
    test::write_text_file(veskery::info_file("velmo"),
                          R"({"vesk_id":"velmo","started":"s","mode":"listen","pid":)" + me +
                              R"(,"session_id":"12345678-1234-1234-1234-123456789012","state":"live","parent_pid":)" +
                              me + R"(,"cwd":")" + (home_.path() / "proj").string() + "\"}");
  }

  WrapperState make() {
    WrapperDeps d;
    d.run_child = [this](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      subprocess::CapturedOutput out;
      if (cmd.exe == subprocess::kSelfExeLink) {
        poll_args.push_back(cmd.args);
        if (on_poll) on_poll(poll_args.size());
        if (polls.empty()) return out;  // empty output
        out.exit_code = polls.front().code;
        out.stdout = polls.front().out;
        polls.pop_front();
        return out;
      }
      claude_calls.push_back(cmd.exe.string() + " " + cmd.args.at(1) + " | " + cmd.input.value_or(""));
      auto answer = answers.find(cmd.exe.string());
      if (answer != answers.end()) out.stdout = answer->second;
      if (claude_fails && cmd.args.at(1) == "--resume") out.exit_code = 1;
      return out;
    };
    d.deliver = [this](const std::string& t, const std::string& f, const std::string& b) {
      deliveries.push_back({t, f, b});
    };
    d.handoff_available = [this]() -> std::optional<fs::path> {
      if (targets.empty()) return std::nullopt;
      auto t = targets.front();
      targets.pop_front();
      return t;
    };
    d.spawn_detached = [this](const subprocess::Command& cmd) -> Result<uint32_t> {
      spawned.push_back(cmd);
      if (spawn_fails) return Error("no");
      return 4242u;
    };
    d.now = [this] { return now; };
    return WrapperState::create("velmo", 1200, 3, "velmo-psyche-1", d);
  }

  std::string log() const { return test::read_text_file(veskery::wrapper_log_file("velmo-psyche")); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  bool ready() const { return fs::exists(veskery::ready_file("velmo-psyche")); }
  size_t starts() const {
    size_t n = 0;
    for (const auto& c : claude_calls) n += c.find("--session-id") != std::string::npos;
    return n;
  }

  test::ScopedHome home_;
  test::ScopedEnv env_;
  std::deque<Poll> polls;
  std::vector<std::vector<std::string>> poll_args;
  std::function<void(size_t)> on_poll;
  std::map<std::string, std::string> answers;
  std::vector<std::string> claude_calls;
  std::vector<Delivery> deliveries;
  std::deque<fs::path> targets;
  std::vector<subprocess::Command> spawned;
  bool spawn_fails = false;
  bool claude_fails = false;
  SteadyClock::time_point now = SteadyClock::now();
};

TEST_F(WrapperLoop, EmptyPollsEndTheLoopOnlyThreeInARow) {
  polls = {{1, ""}, {0, " \n"}, {0, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n"}, {1, ""}, {1, ""}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 6u);  // 2 empty, 1 message (resets), 3 empty
  EXPECT_TRUE(logged("poll iteration 1 starting"));
  EXPECT_TRUE(logged("consecutive_empty=2/3"));
  EXPECT_TRUE(logged("consecutive_empty=3/3"));
  EXPECT_TRUE(logged("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
  EXPECT_FALSE(ready());  // cleaned up
  EXPECT_EQ(poll_args[0], (std::vector<std::string>{"poll", "velmo-psyche", "listen", "--psyche", "--pulse-interval",
                                                    "1200", "--once"}));
}

TEST_F(WrapperLoop, ReadyFileGoneAfterAnEmptyPollEndsTheLoop) {
  polls = {{1, ""}};
  on_poll = [this](size_t) { fs::remove(veskery::ready_file("velmo-psyche")); };
  auto s = make();
  s.run();
  EXPECT_EQ(poll_args.size(), 1u);
  EXPECT_TRUE(logged("ready file gone after empty poll, exiting"));
}

TEST_F(WrapperLoop, FireEchoCommuneNowStartsAForcedCommuneAndNeverReachesThePsyche) {
  const std::string prior = "12345678-1234-1234-1234-123456789012";
  polls = {{0, "<EVENT type=\"msg\" from=\"velmo\">FIRE_ECHO_COMMUNE_NOW prior_session=" + prior +
                   " forward_to_self=true source=clear</EVENT>\n"}};
  auto s = make();
  s.run();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, subprocess::kSelfExeLink);
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", prior,
                                                       "velmo", "velmo-psyche"}));
  EXPECT_TRUE(logged("[FIRE-EC] spawning _echo-commune --force prior_session=" + prior +
                     " forward_to_self=true source=clear"));
  EXPECT_EQ(claude_calls.size(), 1u);  // the fresh start only
}

TEST_F(WrapperLoop, IdleSentinelShortensOnePollOnly) {
  test::write_text_file(veskery::more_done_file("velmo-psyche"), "");
  polls = {{0, "PULSE_TRIGGER (now)\n"}};
  on_poll = [this](size_t n) {
    if (n == 1) fs::remove(veskery::more_done_file("velmo-psyche"));
  };
  auto s = make();
  s.run();
  ASSERT_GE(poll_args.size(), 2u);
  const auto interval = std::stoull(poll_args[0].at(5));
  EXPECT_GE(interval, 60u);
  EXPECT_LE(interval, 900u);
  EXPECT_EQ(poll_args[1].at(5), "1200");  // one-shot
  EXPECT_TRUE(spawned.empty());           // too young to fire
}

TEST_F(WrapperLoop, DeferWithoutTargetCountsAsEmpty) {
  polls = {{2, ""}, {2, ""}, {2, ""}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 3u);
  EXPECT_TRUE(logged("HANDOFF wrapper (from defer): handoff_available now None — race? continuing"));
  EXPECT_TRUE(spawned.empty());
}

TEST_F(WrapperLoop, DeferWithTargetHandsOffWithStateAndNoCleanup) {
  polls = {{2, ""}};
  auto s = make();
  targets = {};  // nothing at the top of the turn
  on_poll = [this](size_t) { targets = {"/opt/new/vesk"}; };
  EXPECT_EQ(s.run(), RunEnd::HandedOff);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, "/opt/new/vesk");
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_psyche-wrapper", "velmo", "1200", "4", "velmo-psyche-1"}));
  size_t marks = 0;
  for (const auto& [k, v] : spawned[0].env) {
    if (k == "ZNA_WRAPPER_HANDOFF") {
      ++marks;
      EXPECT_EQ(v, "1");
    }
  }
  EXPECT_EQ(marks, 1u);
  auto saved = wrapper_state::load_and_delete(veskery::wrapper_state_file("velmo-psyche"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session_uuid, s.session_uuid);
  EXPECT_EQ(saved->gen, 4u);  // the fresh start raised the generation
  EXPECT_TRUE(ready());       // the successor's now
  EXPECT_TRUE(logged("HANDOFF wrapper: new pid=4242, exiting"));
}

TEST_F(WrapperLoop, FailedSpawnKeepsTheWrapperRunning) {
  targets = {"/opt/new/vesk"};
  spawn_fails = true;
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_TRUE(logged("HANDOFF wrapper: spawn failed, continuing as self"));
  EXPECT_EQ(poll_args.size(), 3u);
}

TEST_F(WrapperLoop, SuccessorResumesTheSavedSessionWithoutAFreshStart) {
  const std::string uuid = "12345678-1234-4234-8234-123456789012";
  ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                          {uuid, 9, veskery::now_epoch_secs() - 100}));
  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>"}};
  auto s = make();
  EXPECT_TRUE(s.hydrated_from_handoff);
  EXPECT_EQ(s.gen, 9u);
  s.run();
  EXPECT_EQ(starts(), 0u);
  ASSERT_EQ(claude_calls.size(), 1u);
  EXPECT_NE(claude_calls[0].find("--resume"), std::string::npos);
  EXPECT_TRUE(logged("handoff_hydrated=true"));
  EXPECT_TRUE(logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
}

TEST_F(WrapperLoop, StaleOrBadStateFilesMeanAColdStart) {
  const fs::path file = veskery::wrapper_state_file("velmo-psyche");
  ASSERT_TRUE(wrapper_state::write_atomic(file, {"12345678-1234-4234-8234-123456789012", 9, 1}));
  auto stale = make();  // not started as a successor: the file is removed unread
  EXPECT_FALSE(stale.hydrated_from_handoff);
  EXPECT_FALSE(fs::exists(file));

  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  ASSERT_TRUE(wrapper_state::write_atomic(file, {"--resume-me; rm -rf", 9, 1}));
  auto bad = make();
  EXPECT_FALSE(bad.hydrated_from_handoff);
  EXPECT_EQ(bad.gen, 3u);
}

TEST_F(WrapperLoop, DailyRefreshOnlyAfterMoreThanADay) {
  polls = {{0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}};
  answers["claude"] = "ok";
  const auto start = now;
  on_poll = [&](size_t n) { now = start + (n == 1 ? seconds(86400) : seconds(86401)); };
  auto s = make();
  s.run();
  // Cold start, no refresh before the second poll (exactly a day), one before the third.
  EXPECT_EQ(starts(), 2u);
  EXPECT_TRUE(logged("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
}

TEST_F(WrapperLoop, MarkersGoToTheSenderOrToSelf) {
  polls = {{0, "<EVENT type=\"msg\" from=\"alice\">ask</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"velmo-psyche\">brief</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"a/../b\">x</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"bob\">x</EVENT>"}};
  answers["claude"] =
      "[[REPLY]]r1[[/REPLY]][[NOTIFY]]n1[[/NOTIFY]][[odd]]?[[/odd]]"
      "[[REPLY]]<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>[[/REPLY]]";
  auto s = make();
  s.run();
  const std::string env = " <EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>";
  ASSERT_EQ(deliveries.size(), 12u);
  EXPECT_EQ(deliveries[0], (Delivery{"alice", "velmo-psyche", "r1"}));
  EXPECT_EQ(deliveries[1], (Delivery{"velmo", "velmo-psyche", "n1"}));
  EXPECT_EQ(deliveries[2], (Delivery{"alice", "velmo-psyche", env}));
  EXPECT_EQ(deliveries[3].target, "velmo");  // the Psyche's own brief
  EXPECT_EQ(deliveries[6].target, "velmo");  // no perch id
  EXPECT_EQ(deliveries[9].target, "bob");
  EXPECT_TRUE(logged("[MARKER] unknown marker type: odd"));
  EXPECT_TRUE(logged("[MARKER] REPLY to alice: 2 chars"));
}

TEST_F(WrapperLoop, SilentPulseFallsBackToDlxForGood) {
  polls = {{0, "PULSE_TRIGGER (1)"}, {0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  answers["dlx"] = "[[NOTIFY]]awake[[/NOTIFY]]";
  auto s = make();
  s.run();
  EXPECT_EQ(s.cli_binary, "dlx");
  ASSERT_EQ(claude_calls.size(), 4u);  // start, silent pulse, dlx recovery, message with dlx
  EXPECT_EQ(claude_calls[1].rfind("claude --resume", 0), 0u);
  EXPECT_EQ(claude_calls[2].rfind("dlx --resume", 0), 0u);
  EXPECT_EQ(claude_calls[3].rfind("dlx --resume", 0), 0u);
  EXPECT_EQ(deliveries.at(0), (Delivery{"velmo", "velmo-psyche", "awake"}));
}

TEST_F(WrapperLoop, SilentMessageRunsNoRecovery) {
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  auto s = make();
  s.run();
  EXPECT_EQ(claude_calls.size(), 2u);
  EXPECT_EQ(s.cli_binary, "claude");
}

TEST_F(WrapperLoop, SignoffRunsTheFinalTurnAndEndsFirst) {
  polls = {{0, "<EVENT type=\"init_signoff\" timestamp=\"t\">bye FIRE_ECHO_COMMUNE_NOW prior_session=x</EVENT>"}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 1u);
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("init_signoff"), std::string::npos);
  EXPECT_FALSE(logged("[FIRE-EC]"));
  EXPECT_FALSE(ready());
}

TEST_F(WrapperLoop, ControlMessagesNeverReachThePsyche) {
  polls = {{0, "<EVENT type=\"msg\" from=\"velmo\">FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-"
               "123456789012 forward_to_self=true source=clear</EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/nowhere/.claude/velmo-commune.md\" "
               "from=\"velmo\"></EVENT>"}};
  auto s = make();
  s.run();
  EXPECT_EQ(claude_calls.size(), 1u);  // the session start only
  ASSERT_EQ(spawned.size(), 1u);        // the forced echo commune, detached
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self",
                                                       "12345678-1234-1234-1234-123456789012", "velmo",
                                                       "velmo-psyche"}));
  EXPECT_TRUE(logged("[FIRE-EC] dispatching: prior_session=12345678-1234-1234-1234-123456789012"));
  EXPECT_TRUE(logged("[FILE-DROP] refused kind=commune path=/nowhere/.claude/velmo-commune.md: not this agent's drop file"));
}

TEST_F(WrapperLoop, CommuneDropIsFedThenDeletedOrKeptWhenTheRunFails) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-commune.md";
  const std::string event = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() +
                            "\" from=\"velmo\"></EVENT>";
  test::write_text_file(drop, "did <things>\nand more");
  claude_fails = true;
  polls = {{0, event}};
  make().run();
  EXPECT_TRUE(fs::exists(drop));
  EXPECT_TRUE(logged("exit=1 (will retry on next consume)"));

  claude_fails = false;
  claude_calls.clear();
  polls = {{0, event}};
  test::write_text_file(veskery::ready_file("velmo-psyche"), "");
  make().run();
  EXPECT_FALSE(fs::exists(drop));
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("<EVENT type=\"commune\" timestamp=\""), std::string::npos);
  EXPECT_NE(claude_calls[1].find("did &lt;things&gt;<br>and more</EVENT>"), std::string::npos);
}

TEST_F(WrapperLoop, DropFilesOfOthersOrThroughLinksAreNotTouched) {
  const fs::path dir = home_.path() / "proj" / ".claude";
  test::write_text_file(home_.path() / "secret.md", "secret");
  fs::create_directories(dir);
  fs::create_symlink(home_.path() / "secret.md", dir / "velmo-signoff.md");
  test::write_text_file(dir / "other-commune.md", "x");
  polls = {{0, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + (dir / "velmo-signoff.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / "other-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / ".." / ".claude" / "velmo-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           // Self's own path, a FIFO there: refused at once, never waited on.
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / "velmo-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"}};
  ASSERT_EQ(::mkfifo((dir / "velmo-commune.md").c_str(), 0600), 0);
  make().run();
  EXPECT_EQ(claude_calls.size(), 1u);  // the session start only
  EXPECT_TRUE(fs::is_symlink(dir / "velmo-signoff.md"));
  EXPECT_TRUE(fs::exists(dir / "other-commune.md"));
  EXPECT_TRUE(logged("[FILE-DROP] read failed kind=signoff"));
  EXPECT_TRUE(logged("not this agent's drop file; retaining"));
  EXPECT_TRUE(logged("[FILE-DROP] read failed kind=commune"));
  EXPECT_TRUE(fs::exists(dir / "velmo-commune.md"));
}

TEST_F(WrapperLoop, SignoffDropRunsTheFinalTurnOnceAndEndsTheLoop) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-signoff.md";
  test::write_text_file(drop, "all done");
  polls = {{0, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"a\">never polled</EVENT>"}};
  make().run();
  EXPECT_EQ(poll_args.size(), 1u);
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("init_signoff"), std::string::npos);
  EXPECT_NE(claude_calls[1].find("all done"), std::string::npos);
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_TRUE(logged("file_drop signoff teardown — breaking inner-poll loop"));
}

TEST_F(WrapperLoop, FailedTurnsQueueTheMessageAgainABoundedNumberOfTimes) {
  const std::string msg = "<EVENT type=\"msg\" from=\"bob\">ask:x</EVENT>";
  claude_fails = true;
  polls = {{0, msg + "\n"}, {0, "PULSE_TRIGGER (1)"}};
  make().run();
  auto rows = spool::peek_all("velmo-psyche", veskery::veskery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // the message, not the pulse
  EXPECT_EQ((*rows)[0].body, msg);
  EXPECT_EQ((*rows)[0].from_id, "bob");
  EXPECT_TRUE(logged("message queued again, attempt 2 of 3"));

  test::write_text_file(veskery::ready_file("velmo-psyche"), "");
  polls = {{0, msg}, {0, msg}, {0, msg}};
  make().run();
  EXPECT_TRUE(logged("session turn failed 3 times (exit=1); message dropped"));
}

TEST_F(WrapperLoop, PassiveContextFollowsEveryTurnsMessage) {
  test::write_text_file(veskery::pulse_file("velmo"),
                        "[{\"epoch\":" + std::to_string(veskery::now_epoch_secs() + 600) + ",\"message\":\"stand up\"}]");
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  auto s = make();
  s.run();
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("x</EVENT>\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]"), std::string::npos);
  EXPECT_NE(claude_calls[1].find("\"stand up\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::wrapper::loop
