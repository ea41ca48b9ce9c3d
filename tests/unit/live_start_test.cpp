/*
 * Tests start_live and its helpers for the agent "tosk". A start lays down the Psyche and Self
 * perches, records the id in the project's LIVE_AGENT_IDS.json, and spawns a detached wrapper
 * whose pid goes to a pid file. The LiveStart fixture gives each test a fresh home and project
 * directory, unsets VESK_SESSION_ID and points start_live at a fake vesk script. It also collects
 * every wrapper pid so its destructor can end them. Further tests cover repeated and concurrent
 * starts, revive, stop_live, reading the pid file, moving logs, the recorded period and the
 * session name. Several tests rewrite the fake so that it ignores SIGTERM, records it, or exits at
 * once.
 */
#include "live/start.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/subprocess.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "live/stop.hpp"
#include "support/fake_wrapper.hpp"
#include "support/files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"

namespace vesk::live::start {
namespace {

using test::read_text_file;
using test::write_text_file;

// Splits text on '\n' without adding a trailing empty element. "a\nb\n" gives {"a","b"}, "a\n\nb"
// keeps the empty middle line, and "" gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class LiveStart : public ::testing::Test {
 protected:
  // cwd_ is built from project_, which only works because project_ is declared before cwd_ and
  // members are built in declaration order.
  LiveStart() : cwd_(project_.path()) {
    // With the variable unset, start_live sees no session id whatever the environment running the
    // tests holds.
    env_.unset("VESK_SESSION_ID");
    fake_ = test::install_fake_vesk(bin_.path());
  }
  ~LiveStart() override {
    // Every pid in started_ is ended here, including strays pushed by hand, even when an assertion
    // returned early.
    for (uint32_t pid : started_) test::end_detached(pid);
  }

  // Runs start_live for "tosk" with the fake as the executable. A wrapper_pid of 0 is not recorded
  // for cleanup.
  Result<StartOutcome> start(agent_ids::BumpKind kind = agent_ids::BumpKind::Start) {
    StartOptions options;
    options.id = "tosk";
    options.kind = kind;
    options.exe = fake_;
    auto outcome = start_live(options);
    if (outcome && outcome->wrapper_pid != 0) started_.push_back(outcome->wrapper_pid);
    return outcome;
  }
  // The arguments the fake wrapper recorded, once it has run.
  std::vector<std::string> wrapper_args() {
    // The wrapper runs detached, so the record is polled until it exists before its lines are
    // read.
    const fs::path record = home_.path() / "fake-wrapper-tosk.args";
    EXPECT_TRUE(test::eventually([&] { return fs::exists(record); }));
    return lines(read_text_file(record));
  }

  test::ScopedHome home_;
  test::TempDir project_;
  test::TempDir bin_;
  test::ScopedCwd cwd_;
  test::ScopedEnv env_;
  fs::path fake_;
  std::vector<uint32_t> started_;
};

TEST_F(LiveStart, SetsUpBothPerchesAndStartsTheWrapperDetached) {
  const auto outcome = start();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->already_running);

  // The Psyche perch gets the psyche state, the text pid BUSY and its own ready file. Self's perch
  // below mirrors this with the live state.
  const auto psyche = types::read_info(veskery::info_file("tosk-psyche"));
  ASSERT_TRUE(psyche);
  EXPECT_EQ(psyche->state, types::PerchState::Psyche);
  EXPECT_EQ(psyche->pid, types::PidValue::Text("BUSY"));
  EXPECT_TRUE(fs::exists(veskery::ready_file("tosk-psyche")));
  const auto self = types::read_info(veskery::info_file("tosk"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, types::PerchState::Live);
  EXPECT_EQ(self->pid, types::PidValue::Text("BUSY"));
  // The two perches must carry distinct session ids.
  EXPECT_NE(self->session_id, psyche->session_id);
  // cwd is stored in forward-slash form, as to_forward_slash gives it.
  EXPECT_EQ(self->cwd, veskery::to_forward_slash(project_.path()));
  EXPECT_FALSE(self->project_history.empty());
  EXPECT_TRUE(fs::exists(veskery::ready_file("tosk")));

  // The id registry lives under .claude in the project directory, which the fixture made the
  // working directory.
  const auto ids = nlohmann::json::parse(read_text_file(project_.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["version"], 2);
  EXPECT_EQ(ids["ids"][0]["id"], "tosk");
  // Only the Z suffix of the last_active timestamp is checked, not its value.
  EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(ids["last_used"], "tosk");

  // The pid file, kept directly in the test home, holds the decimal pid and one newline.
  EXPECT_EQ(read_text_file(veskery::wrapper_pid_file("tosk")), std::to_string(outcome->wrapper_pid) + "\n");
  EXPECT_EQ(veskery::wrapper_pid_file("tosk").parent_path(), home_.path());
  const auto args = wrapper_args();
  // args[3] is the generation. It is 0 on a first start, which the session name's "tosk-psyche-0-"
  // prefix also reflects.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "_psyche-wrapper");
  EXPECT_EQ(args[1], "tosk");
  EXPECT_EQ(args[2], "1200");
  EXPECT_EQ(args[3], "0");
  EXPECT_EQ(args[4], outcome->session_name);
  EXPECT_TRUE(outcome->session_name.starts_with("tosk-psyche-0-"));

  const pid_t pid = static_cast<pid_t>(outcome->wrapper_pid);
  // A session of its own (the double fork leaves it no terminal to take).
  EXPECT_NE(::getsid(pid), ::getsid(0));
  // A positive getsid shows the pid exists and can be queried. The NE check above shows it left
  // the test's session.
  EXPECT_GT(::getsid(pid), 0);
  // The double fork leaves the wrapper reparented, so its parent is not this test process.
  EXPECT_NE(process::read_process_entry(outcome->wrapper_pid)->parent, static_cast<uint32_t>(::getpid()));
  // Only the standard streams, on /dev/null (the shell running the fake
  // holds its own script open as well).
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // Each entry under /proc/<pid>/fd is one open descriptor of the wrapper, and read_symlink
    // gives what it points at.
    const std::string fd = e.path().filename();
    const fs::path target = fs::read_symlink(e.path());
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      // Any descriptor beyond the standard three must be the fake script. Any other descriptor,
      // such as one inherited from the test process, fails this check.
      EXPECT_EQ(target, fake_) << fd;
    }
  }
  // healthy_wrapper_pid accepts the pid because the pid file names a live process of this tool's
  // wrapper.
  EXPECT_TRUE(healthy_wrapper_pid("tosk"));
}

TEST_F(LiveStart, TheLastRunsWrapperLogMovesIntoTheStore) {
  // A wrapper log left by the previous run under the Psyche's id.
  write_text_file(veskery::wrapper_log_file("tosk-psyche"), "[10:00:00] last run\n");
  ASSERT_TRUE(start());
  // The content moves to the psyche log under Self's id, and the source is emptied rather than
  // deleted.
  EXPECT_EQ(read_text_file(veskery::psyche_log_file("tosk")), "[10:00:00] last run\n");
  EXPECT_EQ(read_text_file(veskery::wrapper_log_file("tosk-psyche")), "");
}

TEST_F(LiveStart, AnInnerPollLeftByAnEndedWrapperIsEnded) {
  // Its ready file keeps the fake poll for "tosk-psyche" running until start ends it.
  write_text_file(veskery::ready_file("tosk-psyche-psyche"), "");  // keeps the stand-in alive
  // This poll stands for an inner listener that an ended wrapper left behind.
  auto left = subprocess::spawn_detached_no_inherit(fake_, {"poll", "tosk-psyche", "listen"}, {});
  ASSERT_TRUE(left);
  started_.push_back(*left);
  // The hand-written record has a numeric pid, so start finds a live process recorded for the
  // Psyche perch.
  write_text_file(veskery::info_file("tosk-psyche"),
                  "{\"vesk_id\":\"tosk-psyche\",\"started\":\"x\",\"mode\":\"listen\",\"pid\":" +
                      std::to_string(*left) + ",\"session_id\":\"s\",\"state\":\"psyche\"}");
  ASSERT_TRUE(start());
  // Ending the process can take a moment, so its death is polled.
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*left); }));
}

TEST_F(LiveStart, AHealthyWrapperIsReportedAndNothingStarts) {
  // The second start finds the first wrapper still healthy, returns its pid and spawns nothing.
  const auto first = start();
  ASSERT_TRUE(first);
  const auto again = start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_running);
  EXPECT_EQ(again->wrapper_pid, first->wrapper_pid);
}

TEST_F(LiveStart, StartsAtOnceStartOneWrapper) {
  std::vector<std::thread> threads;
  // Every slot starts as an error, so a thread that never ran would fail the assertion below.
  std::vector<Result<StartOutcome>> outcomes(4, Error("not run"));
  StartOptions options;
  options.id = "tosk";
  options.exe = fake_;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // options is only read by the threads, and each thread writes only its own slot of outcomes.
    threads.emplace_back([&, i] { outcomes[i] = start_live(options); });
  }
  for (auto& t : threads) t.join();
  int started = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error().message;
    // Every pid is pushed, including repeats of the one wrapper, so the destructor calls
    // end_detached on it more than once.
    started_.push_back(o->wrapper_pid);
    if (!o->already_running) ++started;
  }
  // Exactly one of the four calls spawned; the other three saw already_running, so concurrent
  // starts are serialised.
  EXPECT_EQ(started, 1);
}

TEST_F(LiveStart, ReviveReplacesARunningWrapperWithTheStatusGeneration) {
  const auto first = start();
  ASSERT_TRUE(first);
  // Waits for the first wrapper's record, then deletes it so that later wrapper_args calls read
  // only the revived wrapper's arguments.
  wrapper_args();
  fs::remove(home_.path() / "fake-wrapper-tosk.args");
  // Writes a status with generation 3, which revive takes as the generation for its new wrapper.
  ASSERT_TRUE(context_history::write_psyche_status("tosk", {3, "tosk-psyche-3-14-30", "x"}));
  // Revive replaces a healthy wrapper instead of reporting already_running.
  const auto revived = start(agent_ids::BumpKind::Revive);
  ASSERT_TRUE(revived) << revived.error().message;
  EXPECT_FALSE(revived->already_running);
  EXPECT_NE(revived->wrapper_pid, first->wrapper_pid);
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(first->wrapper_pid); }));
  EXPECT_TRUE(process::is_process_alive(revived->wrapper_pid));
  EXPECT_EQ(wrapper_args()[3], "3");
  // The pid file now names the new wrapper.
  EXPECT_EQ(healthy_wrapper_pid("tosk"), revived->wrapper_pid);
}

TEST_F(LiveStart, APidFileNamingAStrangerIsNeitherHealthyNorKilled) {
  auto stranger = subprocess::spawn_detached_no_inherit("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(stranger);
  started_.push_back(*stranger);
  // The pid file names a live sleep that is not a wrapper.
  write_text_file(veskery::wrapper_pid_file("tosk"), std::to_string(*stranger) + "\n");
  // A live process is not enough; it must be this tool's wrapper to count as healthy.
  EXPECT_FALSE(healthy_wrapper_pid("tosk"));
  // Revive does not end the stranger, and it starts a wrapper of its own.
  const auto revived = start(agent_ids::BumpKind::Revive);
  ASSERT_TRUE(revived);
  EXPECT_TRUE(process::is_process_alive(*stranger));
  EXPECT_NE(revived->wrapper_pid, *stranger);
}

TEST_F(LiveStart, StopEndsTheWrapperAndSoftStopsSelf) {
  const auto outcome = start();
  ASSERT_TRUE(outcome);
  wrapper_args();
  // Called with the default grace.
  const auto stopped = stop::stop_live("tosk");
  // It ends when asked or, having seen its `ready` go, before it is asked.
  EXPECT_FALSE(stopped.wrapper_killed);
  // The soft stop removes both perches' ready files and the pid file, but keeps Self's info file.
  EXPECT_FALSE(stopped.failure) << *stopped.failure;
  EXPECT_FALSE(process::is_process_alive(outcome->wrapper_pid));
  EXPECT_FALSE(fs::exists(veskery::ready_file("tosk")));
  EXPECT_FALSE(fs::exists(veskery::ready_file("tosk-psyche")));
  EXPECT_TRUE(fs::exists(veskery::info_file("tosk")));
  EXPECT_FALSE(fs::exists(veskery::wrapper_pid_file("tosk")));
}

// A wrapper that neither ends when asked nor when its `ready` goes.
TEST_F(LiveStart, StopEndsAWrapperThatOutlivesTheGrace) {
  // This script ignores TERM and writes its arguments to a .tmp file that it renames into place,
  // so the record only ever appears whole. It then sleeps 600 times for 0.1 s, about a minute,
  // unless it is killed.
  write_text_file(fake_,
                  "#!/bin/sh\ntrap '' TERM\nprintf '%s\\n' \"$@\" > \"$ZNA_HOME/fake-wrapper-$2.args.tmp\"\n"
                  "mv \"$ZNA_HOME/fake-wrapper-$2.args.tmp\" \"$ZNA_HOME/fake-wrapper-$2.args\"\n"
                  "i=0\nwhile [ \"$i\" -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n",
                  true);
  const auto outcome = start();
  ASSERT_TRUE(outcome) << outcome.error().message;
  wrapper_args();  // past its trap
  // After a 200 ms grace, stop_live kills the wrapper. wrapper_killed being true and
  // wrapper_exited being false report that path.
  const auto stopped = stop::stop_live("tosk", std::chrono::milliseconds(200));
  EXPECT_TRUE(stopped.wrapper_killed);
  EXPECT_FALSE(stopped.wrapper_exited);
  EXPECT_FALSE(stopped.failure) << *stopped.failure;
  // The kill may take a moment to land, so the wrapper's death is polled.
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(outcome->wrapper_pid); }));
}

// A wrapper that cannot run is no started agent: live start must not report
// it as one.
TEST_F(LiveStart, AWrapperThatEndsAtOnceIsAFailedStart) {
  // The fake now exits with status 1 at once.
  write_text_file(fake_, "#!/bin/sh\nexit 1\n", true);
  const auto outcome = start();
  ASSERT_FALSE(outcome);
  // start_live watches the new wrapper for a while and turns its early end into an error with this
  // text. It leaves no pid file behind.
  EXPECT_NE(outcome.error().message.find("ended within its first seconds"), std::string::npos)
      << outcome.error().message;
  EXPECT_FALSE(fs::exists(veskery::wrapper_pid_file("tosk")));
}

// Revive asks the running wrapper to end (SIGTERM) and waits for it, so that
// the wrapper can end its turn's processes first.
TEST_F(LiveStart, ReviveAsksTheOldWrapperToEndFirst) {
  // Replaces the fake's first line with a shebang and a TERM trap. The trap writes term-<pid> into
  // the home and exits 0; the rest of the script is kept.
  const std::string fake = read_text_file(fake_);
  write_text_file(fake_, "#!/bin/sh\ntrap 'echo term > \"$ZNA_HOME/term-$$\"; exit 0' TERM\n" + fake.substr(fake.find('\n') + 1),
                  true);
  const auto first = start();
  ASSERT_TRUE(first) << first.error().message;
  // The arguments are written after the trap line, so a present record means the trap is
  // installed.
  wrapper_args();
  const auto revived = start(agent_ids::BumpKind::Revive);
  ASSERT_TRUE(revived) << revived.error().message;
  // This is checked without polling as soon as revive returns, so revive must have waited for the
  // old wrapper to end.
  EXPECT_FALSE(process::is_process_alive(first->wrapper_pid));
  // The file named after the old pid ($$ in the script) shows the wrapper ended through its TERM
  // trap.
  EXPECT_TRUE(fs::exists(home_.path() / ("term-" + std::to_string(first->wrapper_pid))));
}

// Revive keeps the period the agent's wrapper recorded; a start records its
// period for a revive to come.
TEST_F(LiveStart, ReviveKeepsTheRecordedPeriod) {
  // With no status written yet, the default period is reported.
  EXPECT_EQ(recorded_period("tosk"), DEFAULT_PERIOD_SECS);
  ASSERT_TRUE(context_history::write_psyche_status("tosk", {3, "tosk-psyche-3-14-30", "x"}));
  EXPECT_EQ(recorded_period("tosk"), DEFAULT_PERIOD_SECS);  // a status from before periods were kept
  StartOptions options;
  options.id = "tosk";
  // A start with period 45 records it in the status while keeping the generation 3 written above.
  options.period = 45;
  options.exe = fake_;
  auto outcome = start_live(options);
  ASSERT_TRUE(outcome) << outcome.error().message;
  started_.push_back(outcome->wrapper_pid);
  EXPECT_EQ(recorded_period("tosk"), 45u);
  EXPECT_EQ(context_history::read_psyche_status("tosk")->generation, 3u);
  // period_problem rejects 0 with this message, accepts 1, and finds no problem in an unset
  // period.
  EXPECT_EQ(period_problem(0), "--period must be at least 1 second");
  EXPECT_EQ(period_problem(1), std::nullopt);
  EXPECT_EQ(period_problem(std::nullopt), std::nullopt);
}

TEST(WrapperPidFile, OnlyPlausiblePidsAreRead) {
  test::ScopedHome home;
  // Only a decimal greater than 1 and within the 32-bit signed range is accepted, with or without
  // a trailing newline. 0, 1, 2147483648 (one past that range), a sign, trailing letters and empty
  // text all give nullopt.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1234\n", 1234u}, {"1234", 1234u}, {"0\n", std::nullopt}, {"1\n", std::nullopt},
      {"2147483648\n", std::nullopt}, {"-5\n", std::nullopt}, {"12ab\n", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // Each case overwrites the same pid file.
    write_text_file(veskery::wrapper_pid_file("tosk"), text);
    EXPECT_EQ(read_wrapper_pid("tosk"), want) << text;
  }
}

TEST(RelocateLog, MovesTheContentAndEmptiesTheSource) {
  test::TempDir tmp;
  write_text_file(tmp.path() / "agent.log", "test log content\nline two\n");
  // The destination's missing parent directories are created.
  relocate_log_file(tmp.path() / "agent.log", tmp.path() / "archive" / "deep" / "agent.log");
  EXPECT_EQ(read_text_file(tmp.path() / "archive" / "deep" / "agent.log"), "test log content\nline two\n");
  // The source stays in place, but it is left empty.
  EXPECT_TRUE(fs::exists(tmp.path() / "agent.log"));
  EXPECT_EQ(fs::file_size(tmp.path() / "agent.log"), 0u);

  // The next start keeps the run before as ".1"; an empty log moves nothing.
  write_text_file(tmp.path() / "agent.log", "second run\n");
  // The first call moves "second run" and shifts the previous destination to ".1". The second call
  // finds the source empty and changes neither file.
  relocate_log_file(tmp.path() / "agent.log", tmp.path() / "archive" / "deep" / "agent.log");
  relocate_log_file(tmp.path() / "agent.log", tmp.path() / "archive" / "deep" / "agent.log");
  EXPECT_EQ(read_text_file(tmp.path() / "archive" / "deep" / "agent.log"), "second run\n");
  EXPECT_EQ(read_text_file(tmp.path() / "archive" / "deep" / "agent.log.1"), "test log content\nline two\n");

  // A missing source or a directory source moves nothing and creates no destination directories.
  relocate_log_file(tmp.path() / "missing.log", tmp.path() / "other" / "missing.log");
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
  fs::create_directories(tmp.path() / "dir.log");
  relocate_log_file(tmp.path() / "dir.log", tmp.path() / "other" / "dir.log");
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

TEST(SessionName, IsThePsycheIdGenerationAndLocalTime) {
  test::ScopedEnv tz;
  tz.set("TZ", "UTC");
  // The name has the form "<id>-psyche-<generation>-<hour>-<minute>" in local time. TZ is forced
  // to UTC so the expected 14-30 does not depend on the machine's zone.
  EXPECT_EQ(session_name("velmo", 3, 1778832000 + 14 * 3600 + 30 * 60 - 8 * 3600), "velmo-psyche-3-14-30");
}

}  // namespace
}  // namespace vesk::live::start
