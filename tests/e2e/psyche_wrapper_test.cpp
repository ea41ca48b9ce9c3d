// The Psyche wrapper on the real executable: `live start` under a fake agent
// host, the fake Claude CLI first on PATH, real polls, spools, TCP and git.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/git_identity.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PsycheWrapperE2e : public test::LiveAgentE2e {
 protected:
  // The fake CLI stands in for the agent host and records every call it gets; `some_call`,
  // `count_calls` and `log()` below read those recordings.
  void SetUp() override { install_fake_cli(true, "selfs-session"); }  // Self's id must not reach the Psyche's runs

  // True when one recorded call holds both strings. An empty `also` matches every call, because
  // `find("")` returns 0.
  bool some_call(const std::string& needle, const std::string& also = {}) const {
    for (const auto& c : calls()) {
      if (c.find(needle) != std::string::npos && c.find(also) != std::string::npos) return true;
    }
    return false;
  }
  // Counts recorded calls that hold `needle`, each call at most once, however often the string
  // repeats inside it.
  size_t count_calls(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(needle) != std::string::npos;
    return n;
  }

  // Looks for a spooled row in perch `id` whose sender and body both match exactly.
  bool inbox_has(const std::string& id, const std::string& from, const std::string& body) const {
    for (const auto& r : inbox(id)) {
      if (r.from_id == from && r.body == body) return true;
    }
    return false;
  }

  // Runs the real `vesk send TO FROM` with `body` as its input. A failed ASSERT here returns only
  // from this helper, so the calling test goes on.
  void send(const std::string& to, const std::string& from, const std::string& body) {
    auto r = test::run_vesk({"send", to, from}, env_, body);
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// One wrapper lifetime end to end: start, answers, passive context, pulse fallback, commune drops,
// hand-off to a newer install, and signoff. Each step relies on the state the step before it left.
TEST_F(PsycheWrapperE2e, LiveAgentRoundTrip) {
  add_git_identity();
  // Keeps the fake host alive long enough for the whole sequence. Without it, the Self's host
  // could count as gone and the wrapper would take the orphan road mid-test.
  env_.set.push_back({"FAKE_HOST_SECONDS", "60"});
  // The fake `claude` binary runs as the host process and launches `vesk live start velmo` with a
  // 3-second period, so pulses come quickly.
  test::Child host((bin_ / "claude").string(),
                   {"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "3"}, env_, project_);

  // The session starts once, in the Psyche directory, without Self's session id.
  ASSERT_TRUE(test::eventually([&] { return some_call("arg:--session-id"); }, 15s)) << log();
  // The eventually above guarantees at least one call, so `at(0)` does not throw. The first call
  // is the session start.
  const std::string start = calls().at(0);
  EXPECT_NE(start.find("name:claude\narg:-p\narg:--session-id\n"), std::string::npos) << start;
  EXPECT_NE(start.find("cwd:" + veskery::psyche_dir().string() + "\n"), std::string::npos) << start;
  // The Psyche's run must not inherit the Self's session id set in SetUp, and it must not resume.
  EXPECT_NE(start.find("VESK_SESSION_ID=<unset>\nVESK_SKIP_RESUME=1\n"), std::string::npos) << start;
  EXPECT_NE(start.find("[[REPLY]]"), std::string::npos);  // psyche.md teaches the markers
  // Kept so the hand-off below can be detected by a change of pid.
  const auto first_pid = wrapper_pid();
  ASSERT_TRUE(first_pid);

  // ask: answered to the sender's perch; tell-self: on Self's stream.
  send("velmo-psyche", "bob", "ask:hello");
  // An `ask:` body gets its answer delivered to the sender's own perch, under the Psyche's id.
  ASSERT_TRUE(test::eventually([&] { return inbox_has("bob", "velmo-psyche", "answer:hello"); }, 15s)) << log();
  send("velmo-psyche", "bob", "tell-self:look up");
  ASSERT_TRUE(test::eventually([&] { return inbox_has("velmo", "velmo-psyche", "look up"); }, 15s)) << log();

  // An outstanding alarm shows in the next turn's passive context.
  auto alarm = test::run_vesk({"new-alarm", "velmo", "+1h", "--", "stand", "up"}, env_);
  ASSERT_EQ(alarm.code, 0) << alarm.err;
  send("velmo-psyche", "bob", "after the alarm");
  // The passive-context block must travel in the same call as the event that follows the alarm.
  ASSERT_TRUE(test::eventually([&] { return some_call("after the alarm</EVENT>", "[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]"); }, 15s));
  EXPECT_TRUE(some_call("after the alarm</EVENT>", ": \"stand up\"\nFile path: "));

  // A silent pulse falls back to dlx, for good.
  test::write_text_file(fake_dir_ / "silent-pulse", "");
  ASSERT_TRUE(test::eventually([&] { return inbox_has("velmo", "velmo-psyche", "pulse via dlx"); }, 20s)) << log();

  // A commune drop is fed and deleted; kept while the run fails.
  const fs::path drop = project_ / ".claude" / "velmo-commune.md";
  const std::string drop_event = envelope::compose_file_drop_event("commune", drop.string(), "velmo");
  // With the `fail` marker present the run fails, so the drop file must be kept and logged as
  // retained.
  test::write_text_file(fake_dir_ / "fail", "");
  test::write_text_file(drop, "first notes");
  send("velmo-psyche", "velmo", drop_event);
  ASSERT_TRUE(test::eventually([&] { return log().find("[FILE-DROP] retained kind=commune") != std::string::npos; }, 15s));
  EXPECT_TRUE(fs::exists(drop));
  // The same drop event is sent again once runs succeed; this time the file is fed to the turn and
  // removed.
  fs::remove(fake_dir_ / "fail");
  send("velmo-psyche", "velmo", drop_event);
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(drop); }, 15s)) << log();
  EXPECT_TRUE(some_call("<EVENT type=\"commune\" timestamp=\""));

  // A newer installed copy takes over with the same session and no new start.
  const fs::path install = dir_.path() / "cache" / "1.99.0";
  fs::create_directories(install);
  fs::copy_file(VESK_BINARY, install / "vesk");
  ::chmod((install / "vesk").c_str(), 0755);
  test::write_text_file(home() / "claude-config" / "plugins" / "installed_plugins.json",
                        R"({"version":2,"plugins":{"zna@quelt":[{"installPath":")" + install.string() + R"("}]}})");
  ASSERT_TRUE(test::eventually([&] { return wrapper_pid() != first_pid; }, 20s)) << log();
  const auto second_pid = wrapper_pid();
  ASSERT_TRUE(second_pid);
  // The new wrapper is alive and the old one has exited.
  EXPECT_TRUE(test::eventually([&] { return process::is_process_alive(*second_pid); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*first_pid); }, 5s));
  ASSERT_TRUE(test::eventually([&] { return log().find("HANDOFF: skipping init_session") != std::string::npos; }, 10s));
  send("velmo-psyche", "bob", "ask:again");
  ASSERT_TRUE(test::eventually([&] { return inbox_has("bob", "velmo-psyche", "answer:again"); }, 15s)) << log();
  EXPECT_EQ(count_calls("arg:--session-id"), 1u);
  // The hand-off state file is consumed by the successor.
  EXPECT_FALSE(fs::exists(veskery::wrapper_state_file("velmo-psyche")));

  // Signoff feeds the final turn, and the wrapper ends cleanly.
  auto signoff = test::run_vesk({"live", "signoff", "velmo", "-m", "bye"}, env_, {}, 20s, project_);
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*second_pid); }, 20s)) << log();
  EXPECT_TRUE(some_call("FINAL COMMUNE:<br>bye"));
  EXPECT_NE(log().find("INIT_SIGNOFF: final session done, wrapper exiting"), std::string::npos);
  EXPECT_FALSE(fs::exists(veskery::ready_file("velmo-psyche")));
  // The host is killed last, so it cannot interfere with any step above.
  host.signal(SIGKILL);
}

// A signoff message of several lines still ends the agent through its final
// session, and that turn is told every line, not through the orphan road.
TEST_F(PsycheWrapperE2e, MultiLineSignoffRunsTheFinalSessionWithEveryLine) {
  // Checks that a multi-line signoff message reaches the final session with every line intact and
  // without the wrapper taking the orphan road.
  add_git_identity();
  env_.set.push_back({"FAKE_HOST_SECONDS", "60"});
  test::Child host((bin_ / "claude").string(),
                   {"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "30"}, env_, project_);
  ASSERT_TRUE(test::eventually([&] { return some_call("arg:--session-id"); }, 15s)) << log();
  const auto pid = wrapper_pid();
  ASSERT_TRUE(pid);
  // Waiting for the first poll iteration means the signoff arrives at a running poll loop rather
  // than during startup.
  ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 10s));

  auto signoff = test::run_vesk({"live", "signoff", "velmo", "-m", "final words\nsecond line"}, env_, {}, 20s, project_);
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*pid); }, 20s)) << log();

  const std::string wrapper_log = log();
  EXPECT_NE(wrapper_log.find("INIT_SIGNOFF: running final session"), std::string::npos) << wrapper_log;
  // No orphan handling may happen at all; the signoff alone must end the wrapper.
  EXPECT_EQ(wrapper_log.find("orphan"), std::string::npos) << wrapper_log;
  std::vector<std::string> finals;
  // Only the text after a call's stdin marker is parsed. Every INIT_SIGNOFF event body found there
  // is collected.
  for (const auto& c : calls()) {
    const size_t input = c.find("--- stdin\n");
    if (input == std::string::npos) continue;
    if (auto event = envelope::read_event(std::string_view(c).substr(input), envelope::TYPE_INIT_SIGNOFF)) {
      finals.push_back(event->body);
    }
  }
  // Exactly one final turn. The body keeps both message lines, separated by a plain line feed.
  ASSERT_EQ(finals.size(), 1u) << wrapper_log;
  EXPECT_EQ(finals[0], "Signoff initiated by Self\n\nFINAL COMMUNE:\nfinal words\nsecond line");
  host.signal(SIGKILL);
}

// Checks that the wrapper exits on its own once the Self's host process dies. No FAKE_HOST_SECONDS
// is set here, and the host is killed outright.
TEST_F(PsycheWrapperE2e, WrapperEndsWhenSelfsClaudeDies) {
  add_git_identity();
  test::Child host((bin_ / "claude").string(),
                   {"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "1"}, env_, project_);
  ASSERT_TRUE(test::eventually([&] { return some_call("arg:--session-id"); }, 15s)) << log();
  const auto pid = wrapper_pid();
  ASSERT_TRUE(pid);
  // Two poll iterations show that the loop is running steadily before the host dies.
  ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 2 starting") != std::string::npos; }, 10s));

  host.signal(SIGKILL);
  ASSERT_TRUE(host.wait(5s));
  // The wrapper has up to 30 seconds to confirm the orphan, leave its loop, exit, and remove its
  // ready file.
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*pid); }, 30s)) << log();
  EXPECT_NE(log().find("orphan confirmed, breaking inner-poll loop"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(veskery::ready_file("velmo-psyche")));
}

}  // namespace
}  // namespace vesk
