// The Psyche's turns on the real executable when the agent CLI fails as the
// real one does: the fake CLI first on PATH, real polls, spools and TCP. No
// message may be lost, answered twice or answered with the CLI's error text.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "live/context_history.hpp"
#include "live/wrapper/pending.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PsycheTurnsE2e : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    install_fake_cli(true, "selfs-session");
    add_git_identity();
    env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
    env_.set.push_back({"FAKE_HOST_SECONDS", "120"});
    // The host runs from its own copy, so that `claude` can vanish from PATH.
    fs::create_directories(host_dir_);
    fs::copy_file(bin_ / "claude", host_dir_ / "claude");
  }

  void TearDown() override {
    for (const auto& c : calls()) {
      const size_t at = c.find("\npid:");
      if (at == std::string::npos) continue;
      const auto pid = process::pid_from_text(c.substr(at + 5, c.find('\n', at + 5) - at - 5));
      if (pid && *pid > 1 && process::is_process_alive(*pid)) process::kill_process(*pid);
    }
    LiveAgentE2e::TearDown();
  }

  // `live start` (or revive) under a host named claude, as Self runs it.
  std::unique_ptr<test::Child> live(const std::string& verb) {
    return std::make_unique<test::Child>((host_dir_ / "claude").string(),
                                         std::vector<std::string>{"claude-host", VESK_BINARY, "live", verb, "velmo",
                                                                  "--period", "60"},
                                         env_, project_);
  }

  void send(const std::string& from, const std::string& body) {
    auto r = test::run_vesk({"send", "velmo-psyche", from}, env_, body);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The bodies waiting in a perch's spool from `from`, oldest first.
  std::vector<std::string> bodies(const std::string& id, const std::string& from) const {
    std::vector<std::string> out;
    for (const auto& r : inbox(id)) {
      if (r.from_id == from) out.push_back(r.body);
    }
    return out;
  }

  size_t calls_with(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(needle) != std::string::npos;
    return n;
  }

  size_t logged(const std::string& needle) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  bool session_started() const { return calls_with("arg:--session-id") > 0; }

  wrapper::pending::Contents pending() const { return wrapper::pending::peek(veskery::perch_dir("velmo-psyche")); }

  // What Self was told by its Psyche, but the pulses' own notes.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (auto& b : bodies("velmo", "velmo-psyche")) {
      if (b.find("pulse via") == std::string::npos) out.push_back(b);
    }
    return out;
  }

  fs::path host_dir_ = dir_.path() / "host";
};

TEST_F(PsycheTurnsE2e, OutageKeepsEveryMessageUntilEachGetsItsReplyInOrderOnce) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();

  test::write_text_file(fake_dir_ / "fail", "529");
  for (const char* m : {"ask:m1", "ask:m2", "ask:m3"}) send("bob", m);
  // After the first message's failed try, the pulse that ends each pause
  // shows whether the CLI works again.
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") + logged("pulse turn failed") >= 2; }, 20s))
      << log();
  test::write_text_file(fake_dir_ / "fail", "login");
  send("bob", "ask:m4");
  ASSERT_TRUE(test::eventually([&] { return logged("Not logged in") >= 1; }, 20s)) << log();
  ASSERT_TRUE(test::eventually([&] { return pending().messages.size() == 4; }, 10s)) << log();
  EXPECT_TRUE(bodies("bob", "velmo-psyche").empty());

  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return bodies("bob", "velmo-psyche").size() >= 4; }, 30s)) << log();
  std::this_thread::sleep_for(1s);  // nothing more comes
  EXPECT_EQ(bodies("bob", "velmo-psyche"),
            (std::vector<std::string>{"answer:m1", "answer:m2", "answer:m3", "answer:m4"}));
  // Only the first message was tried during the outage; the others waited.
  EXPECT_EQ(calls_with("ask:m2</EVENT>"), 1u);
  const auto told = notices();
  ASSERT_EQ(told.size(), 2u) << log();
  EXPECT_NE(told[0].find("cannot answer: its agent CLI failed (API Error: Repeated 529 Overloaded errors."),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[1].find("answers again"), std::string::npos) << told[1];
  EXPECT_FALSE(fs::exists(veskery::pending_dir("velmo-psyche")));
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, CliMissingAtStartThenPresent) {
  fs::remove(bin_ / "claude");
  fs::remove(bin_ / "dlx");
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return logged("init_session: claude could not be started") > 0; }, 15s)) << log();
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return bodies("velmo", "velmo-psyche").size() == 1; }, 15s)) << log();

  fs::copy_file(host_dir_ / "claude", bin_ / "claude");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  // The session that answered is the one start that reached the CLI.
  ASSERT_EQ(calls_with("arg:--session-id"), 1u);
  const std::string start = calls().at(0);
  const size_t at = start.find("arg:--session-id\narg:") + 21;
  const std::string uuid = start.substr(at, 36);
  EXPECT_EQ(calls_with("arg:--resume\narg:" + uuid), 2u);  // the pulse that ends m1's pause, then m1
  EXPECT_EQ(live::context_history::read_psyche_status("velmo")->generation, 1u);
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, LostSessionIsStartedAfresh) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  ASSERT_TRUE(test::eventually([&] { return logged("poll iteration 1 starting") > 0; }, 15s)) << log();
  fs::remove_all(fake_dir_ / "sessions");

  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(calls_with("arg:--session-id"), 2u);
  EXPECT_EQ(live::context_history::read_psyche_status("velmo")->generation, 2u);
  EXPECT_EQ(logged("starting a fresh one"), 1u);
  EXPECT_TRUE(bodies("velmo", "velmo-psyche").empty());  // answered in the same turn
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, WrapperKilledMidTurnAnswersTheMessageOnceAfterRevive) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const auto first = wrapper_pid();
  ASSERT_TRUE(first);

  test::write_text_file(fake_dir_ / "hang", "");
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return calls_with("ask:m1</EVENT>") == 1; }, 15s)) << log();
  EXPECT_EQ(pending().messages.size(), 1u);
  process::kill_process(*first);
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*first); }, 5s));
  fs::remove(fake_dir_ / "hang");

  auto revive = live("revive");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(calls_with("ask:m1</EVENT>"), 2u);
  EXPECT_EQ(logged("pending: 1 message(s) wait from an earlier wrapper"), 1u);
  host->signal(SIGKILL);
  revive->signal(SIGKILL);
}

// A sender whose id holds a control character reaches the Psyche as its
// escaped form; an answer to that would make a perch nobody reads.
TEST_F(PsycheTurnsE2e, ReplyToASenderThatIsNoPerchIdIsRefused) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  send("ev\x1bil", "ask:m1");
  send("bob", "ask:m2");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 15s)) << log();
  EXPECT_EQ(logged("[MARKER] REPLY refused: the sender's id holds a control character"), 1u) << log();
  EXPECT_FALSE(fs::exists(veskery::perch_dir("ev&#x1B;il")));
  EXPECT_FALSE(fs::exists(veskery::perch_dir("ev\x1bil")));
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, FloodedOutputFailsTheTurnWithoutFillingMemory) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const auto pid = wrapper_pid();
  ASSERT_TRUE(pid);
  send("bob", "flood:64");
  ASSERT_TRUE(test::eventually([&] { return logged("more than 16 MiB of output") > 0; }, 30s)) << log();
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::string line;
  uint64_t peak_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stoull(line.substr(6));
  }
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 48u * 1024u) << "64 MiB of output once cost three times its size";
  EXPECT_TRUE(bodies("bob", "velmo-psyche").empty());
  host->signal(SIGKILL);
}

}  // namespace
}  // namespace vesk
