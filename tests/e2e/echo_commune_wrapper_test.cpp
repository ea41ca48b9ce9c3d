// Echo communes through a running live agent: `live start` under a fake agent
// host, the fake Claude CLI first on PATH (it also answers the summary run),
// real wrapper, polls, spools and deliveries.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "common/process.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "e2e/excerpt_keeper.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "live/start.hpp"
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

// Passed to install_fake_cli as the session the fake host runs.
const std::string kSelfSession = "5c1f0e2a-7b3d-4c5e-9f60-718293a4b5c6";
// The earlier session named in a forced fire's prior_session.
const std::string kPrior = "0b7e6c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b";

class EchoCommuneWrapperE2e : public test::LiveAgentE2e {
 protected:
  // After the fake CLI is installed, it is moved to bin_/real and its place taken by an executable
  // excerpt_keeper script that wraps it. The tests later read excerpt-copy.jsonl from the fake's
  // directory, even though the run removes its own echo-input files.
  void SetUp() override {
    install_fake_cli(false, kSelfSession);
    add_git_identity();
    fs::create_directories(bin_ / "real");
    fs::rename(bin_ / "claude", bin_ / "real" / "claude");
    test::write_text_file(bin_ / "claude", test::excerpt_keeper(bin_ / "real" / "claude"), true);
  }

  // EXPECT rather than ASSERT is needed here, because ASSERT can only be used in functions that
  // return void. On a timeout the host is still returned and the test goes on.
  std::unique_ptr<test::Child> start_agent(const char* command) {
    auto host = std::make_unique<test::Child>(
        (bin_ / "claude").string(),
        std::vector<std::string>{"claude-host", VESK_BINARY, "live", command, "velmo", "--period", "1"}, env_,
        project_);
    EXPECT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 15s))
        << log();
    return host;
  }

  // A transcript of Self's session where the host keeps it, stamped a minute
  // ago: after the cursor (none yet), and before the second of any fire.
  void write_transcript(const std::string& session) {
    // All three lines share this timestamp, in the same form as the fixture transcript's stamps.
    const std::string at = time::format_utc(veskery::now_epoch_secs() - 60, "%Y-%m-%dT%H:%M:%SZ");
    const std::string text =
        R"({"type":"user","timestamp":")" + at + R"(","message":{"content":"please fix the parser"}})" "\n"
        R"({"type":"user","timestamp":")" + at + R"(","message":{"content":[{"type":"tool_result","content":"TOOL-RESULT-TEXT"}]}})" "\n"
        R"({"type":"assistant","timestamp":")" + at + R"(","message":{"content":[{"type":"text","text":"fixed it"}]}})" "\n";
    test::write_text_file(home() / "claude-config" / "projects" / veskery::encode_project_path(fs::canonical(project_)) /
                              (session + ".jsonl"),
                          text);
  }

  std::optional<std::string> call_with(const std::string& needle) const {
    for (const auto& c : calls()) {
      if (c.find(needle) != std::string::npos) return c;
    }
    return std::nullopt;
  }

  std::vector<fs::path> excerpts() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(veskery::psyche_dir(), ec)) {
      if (e.path().filename().string().rfind("echo-input-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }
};

TEST_F(EchoCommuneWrapperE2e, ForcedFireBriefsThePsycheAndThenSelf) {
  auto host = start_agent("start");
  write_transcript(kPrior);
  // Read now so the test can wait for a change. The new cursor's value is not asserted, because it
  // depends on the current time.
  const auto cursor_before = test::read_text_file(veskery::last_commune_epoch_path("velmo"));
  // The control message goes to the Psyche's spool from velmo. Its body carries the session to
  // summarise, whether to forward to Self, and the source.
  auto sent = test::run_vesk({"send", "velmo-psyche", "velmo"},
                             env_, "FIRE_ECHO_COMMUNE_NOW prior_session=" + kPrior + " forward_to_self=true source=clear");
  ASSERT_EQ(sent.code, 0) << sent.err;

  // The summary run, exactly as specified, without Self's session id.
  ASSERT_TRUE(test::eventually([&] { return call_with("arg:--model").has_value(); }, 15s)) << log();
  const std::string summary = *call_with("arg:--model");
  // The whole argument list must appear in this exact order, including both --add-dir entries: the
  // Psyche directory, then the project's transcript directory.
  const std::string args =
      "arg:-p\narg:--model\narg:haiku\narg:--effort\narg:low\narg:--output-format\narg:json\n"
      "arg:--no-session-persistence\narg:--disable-slash-commands\narg:--allowed-tools\n"
      "arg:Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)\narg:--add-dir\narg:" +
      veskery::psyche_dir().string() + "\narg:--add-dir\narg:" +
      (home() / "claude-config" / "projects" / veskery::encode_project_path(fs::canonical(project_))).string() + "\n";
  EXPECT_NE(summary.find(args), std::string::npos) << summary;
  EXPECT_NE(summary.find("VESK_SESSION_ID=<unset>\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("VESK_ECHO_COMMUNE=1\n"), std::string::npos) << summary;

  // The excerpt holds the conversation, not the tool's result; it goes once
  // summarised, and the cursor moves to its newest line.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(fake_dir_ / "excerpt-copy.jsonl"); }, 15s));
  const std::string excerpt = test::read_text_file(fake_dir_ / "excerpt-copy.jsonl");
  EXPECT_NE(excerpt.find("please fix the parser"), std::string::npos);
  EXPECT_EQ(excerpt.find("TOOL-RESULT-TEXT"), std::string::npos);
  EXPECT_NE(summary.find("echo-input-"), std::string::npos);
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_text_file(veskery::last_commune_epoch_path("velmo")) != cursor_before; }, 15s));
  EXPECT_TRUE(test::eventually([&] { return excerpts().empty(); }, 15s));

  // Self's stream gets the brief from the Psyche's id; the Psyche's session is fed it.
  const std::string brief = "Self wrote 2 lines.</EVENT>";
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : inbox("velmo")) {
          if (r.from_id == "velmo-psyche" && r.body.find(brief) != std::string::npos) return true;
        }
        return false;
      },
      15s));
  // A --resume call that carries the echo_commune envelope shows that the Psyche's session was fed
  // the brief.
  ASSERT_TRUE(test::eventually([&] { return call_with("arg:--resume").has_value() &&
                                            call_with(R"(<EVENT type="echo_commune" from="velmo-psyche")"); },
                               15s))
      << log();
  EXPECT_FALSE(call_with("FIRE_ECHO_COMMUNE_NOW")) << "a control message never reaches the Psyche";
  EXPECT_NE(log().find("[FIRE-EC] spawning _echo-commune --force prior_session=" + kPrior +
                       " forward_to_self=true source=clear"),
            std::string::npos);
}

// After the host is SIGKILLed, the wrapper must notice it is orphaned, run one last echo commune,
// spool a signoff after it, and exit.
TEST_F(EchoCommuneWrapperE2e, LostHostMeansALastBriefASignoffAndAnExit) {
  auto host = start_agent("start");
  // Self's own session this time, not a prior one, so the last brief summarises it.
  write_transcript(kSelfSession);
  ASSERT_TRUE(test::eventually([&] { return wrapper_pid().has_value(); }, 10s));
  // Captured before the kill, so the old wrapper's exit can be checked by pid.
  const auto wrapper = wrapper_pid();

  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait(5s));
  // A turn (period 1 s), the summary run, the 5-second grace, and slack.
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*wrapper); }, 20s)) << log();
  EXPECT_NE(log().find("orphan confirmed, breaking inner-poll loop"), std::string::npos) << log();
  EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: exit=0"), std::string::npos) << log();

  // Order matters: the brief must be second to last and the signoff last. The orphan path forwards
  // nothing to Self.
  const auto rows = inbox("velmo-psyche");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_NE(rows[rows.size() - 2].body.find(R"(<EVENT type="echo_commune" from="velmo-psyche")"), std::string::npos);
  EXPECT_EQ(rows.back().body.rfind(R"(<EVENT type="init_signoff")", 0), 0u);
  for (const auto& r : inbox("velmo")) EXPECT_EQ(r.body.find("echo_commune"), std::string::npos);

  // A revived agent drops the stale signoff and hears the brief.
  auto again = start_agent("revive");
  ASSERT_TRUE(test::eventually([&] { return call_with("Self wrote 2 lines.").has_value(); }, 15s)) << log();
  EXPECT_NE(log().find("discarded 1 stale INIT_SIGNOFF(s) from spool for velmo-psyche"), std::string::npos) << log();
  EXPECT_TRUE(process::is_process_alive(*wrapper_pid()));
}

}  // namespace
}  // namespace vesk
