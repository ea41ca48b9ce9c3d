// The Psyche wrapper's life on the real executable, under the races a day of
// use brings: a stop or a revive during a slow turn, handoffs to successors
// that cannot run or that run the same executable again, signoffs that land
// mid-turn, during the first start or during a handoff, and a drop file that
// Self rewrites while it is being fed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "common/subprocess.hpp"
#include "live/context_history.hpp"
#include "live/wrapper/pending.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WrapperLifeE2e : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    install_fake_cli(false, "selfs-session");
    add_git_identity();
  }

  // The host's `live start` has ended.
  bool start_done() const {
    return test::count_in(test::read_text_file(fake_dir_ / "host.log"), "host-command-exit:") >= host_starts_;
  }

  // `live start` from a fake agent host, which stays as Self's Claude process.
  void start_agent(const std::string& period) {
    ++host_starts_;
    host_.emplace((bin_ / "claude").string(),
                  std::vector<std::string>{"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", period},
                  env_, project_);
    ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 30s))
        << log();
    // `live start` names the wrapper after it started it: on a busy machine,
    // maybe after the wrapper's first poll.
    ASSERT_TRUE(test::eventually([&] { return wrapper_pid().has_value(); }, 30s)) << log();
  }

  test::RunResult vesk(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
    return test::run_vesk(args, env_, {}, timeout, project_);
  }

  void send(const std::string& from, const std::string& body) {
    auto r = test::run_vesk({"send", "velmo-psyche", from}, env_, body);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The pid of the fake CLI run whose input holds the text, once it runs.
  std::optional<pid_t> run_of(const std::string& needle) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fake_dir_ / "calls", ec)) {
      const std::string name = e.path().filename();
      if (e.path().extension() == ".tmp") continue;
      if (test::read_text_file(e.path()).find(needle) == std::string::npos) continue;
      const size_t dash = name.find('-');
      return static_cast<pid_t>(std::stol(name.substr(dash + 1)));
    }
    return std::nullopt;
  }

  // The pid the last fake CLI run whose record holds the text gave.
  std::optional<pid_t> pid_of_last_call(const std::string& needle) const {
    std::optional<pid_t> pid;
    for (const auto& c : calls()) {
      const size_t at = c.find("\npid:");
      if (c.find(needle) == std::string::npos || at == std::string::npos) continue;
      if (const auto read = process::pid_from_text(c.substr(at + 5, c.find('\n', at + 5) - at - 5))) {
        pid = static_cast<pid_t>(*read);
      }
    }
    return pid;
  }

  // No process of the run's group (the CLI and what it started) is left.
  static bool group_gone(pid_t leader) { return ::kill(-leader, 0) != 0 && errno == ESRCH; }

  size_t calls_with(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(needle) != std::string::npos;
    return n;
  }

  // The final sessions the fake CLI was given: runs whose input is an
  // init_signoff envelope.
  size_t final_sessions() const {
    size_t n = 0;
    for (const auto& c : calls()) {
      const size_t input = c.find("--- stdin\n");
      if (input != std::string::npos &&
          envelope::read_event(std::string_view(c).substr(input), envelope::TYPE_INIT_SIGNOFF)) {
        ++n;
      }
    }
    return n;
  }

  size_t log_count(const std::string& needle) const { return test::count_in(log(), needle); }

  // Starts the agent and sends it a message whose turn runs slowly; the pid
  // of that turn's CLI, once it runs.
  pid_t slow_turn(const std::string& body, const std::string& period = "30") {
    start_agent(period);
    send("bob", body);
    std::optional<pid_t> run;
    EXPECT_TRUE(test::eventually([&] { return (run = run_of(body)).has_value(); }, 15s)) << log();
    return run.value_or(0);
  }

  bool answered(const std::string& to, const std::string& body) const {
    for (const auto& r : inbox(to)) {
      if (r.from_id == "velmo-psyche" && r.body == body) return true;
    }
    return false;
  }

  std::optional<test::Child> host_;
  size_t host_starts_ = 0;
};

// A revive during a slow turn ends the turn's whole process group with the
// old wrapper, and the message in flight is answered by the new wrapper.
TEST_F(WrapperLifeE2e, ReviveDuringASlowTurnLeavesNoCliAndTheMessageIsAnsweredAfter) {
  const pid_t turn = slow_turn("sleep:6 ask:late");
  ASSERT_NE(turn, 0);
  const auto old_wrapper = wrapper_pid();
  ASSERT_TRUE(old_wrapper);

  auto revived = vesk({"live", "revive", "velmo"});
  ASSERT_EQ(revived.code, 0) << revived.out << revived.err;
  EXPECT_NE(revived.out.find("LIVE_STARTED:velmo"), std::string::npos) << revived.out;
  EXPECT_TRUE(test::eventually([&] { return group_gone(turn); }, 3s)) << "the turn's processes outlived the wrapper";
  EXPECT_FALSE(process::is_process_alive(*old_wrapper));
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:late"); }, 40s)) << log();
  EXPECT_NE(wrapper_pid(), old_wrapper);
  // The turn that the revive ended was no outage of the CLI.
  for (const auto& r : inbox("velmo")) {
    EXPECT_EQ(r.body.find("cannot answer"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("answers again"), std::string::npos) << r.body;
  }
}

// The wrapper's process group is frozen while its inner poll (a group of its
// own) takes a message, acknowledges it and prints it into the frozen pipe; a
// stop or revive comes. The wrapper thaws before the stop's grace ends, or is
// killed frozen when it is over: either way the poll stored the message
// before it acknowledged it, and the next wrapper answers it, once.
struct Frozen {
  const char* name;
  const char* verb;
  bool thaws;
};

void PrintTo(const Frozen& c, std::ostream* os) { *os << c.name; }

class WrapperFrozenE2e : public WrapperLifeE2e, public ::testing::WithParamInterface<Frozen> {
 protected:
  // A SIGTERM waits for the stopped process (its pending sets in /proc).
  static bool sigterm_pending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
      const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & (uint64_t{1} << (SIGTERM - 1))) != 0) return true;
    }
    return false;
  }
};

TEST_P(WrapperFrozenE2e, AMessageThePollTookIsAnsweredOnceByTheNextWrapper) {
  const std::string verb = GetParam().verb;
  start_agent("30");
  ASSERT_TRUE(test::eventually([&] { return start_done(); }, 10s));  // it holds the start lock till then
  const auto frozen = wrapper_pid();
  ASSERT_TRUE(frozen);
  const pid_t group = ::getpgid(static_cast<pid_t>(*frozen));
  ASSERT_GT(group, 1);
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  send("bob", "ask:in the pipe");  // returns once the inner poll has acknowledged it
  test::Child ending(VESK_BINARY, {"live", verb, "velmo"}, env_, project_);
  ASSERT_TRUE(test::eventually([&] { return sigterm_pending(static_cast<pid_t>(*frozen)); }, 10s));
  if (GetParam().thaws) ASSERT_EQ(::kill(-group, SIGCONT), 0);
  const auto ended = ending.finish(40s);
  ASSERT_EQ(ended.code, 0) << ended.out << ended.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*frozen); }, 10s));
  if (verb == "stop") {
    EXPECT_EQ(ended.out, "LIVE_STOPPED:velmo\n");
    start_agent("30");
  }
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:in the pipe"); }, 30s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  size_t answers = 0;
  for (const auto& r : inbox("bob")) answers += r.body == "answer:in the pipe";
  EXPECT_EQ(answers, 1u);
  EXPECT_EQ(calls_with("ask:in the pipe"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WrapperFrozenE2e,
                         ::testing::Values(Frozen{"stop_then_thaw", "stop", true},
                                           Frozen{"revive_then_thaw", "revive", true},
                                           Frozen{"revive_kills_it_frozen", "revive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A successor that holds the run lock, has taken the queue up and is killed
// before its first poll (here it starts cold and its session start hangs):
// it never took the Psyche over, so the predecessor takes the lock back, reads
// the queue again and goes on; the message it kept and the one sent meanwhile
// are each answered once.
TEST_F(WrapperLifeE2e, ASuccessorKilledBeforeItsFirstPollLeavesEachMessageAnsweredOnce) {
  env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
  start_agent("30");
  test::write_text_file(fake_dir_ / "fail", "529");
  send("bob", "ask:kept");
  ASSERT_TRUE(test::eventually([&] { return log_count("session turn failed") > 0; }, 15s)) << log();
  test::write_text_file(fake_dir_ / "hang-start", "");
  const fs::path state = veskery::wrapper_state_file("velmo-psyche");
  install_successor(launcher("rm -f '" + state.string() + "'\n"));
  // The successor's cold start reached the CLI: it holds the run lock.
  ASSERT_TRUE(test::eventually([&] { return calls_with("arg:--session-id") == 2; }, 20s)) << log();
  const std::string text = log();
  const size_t at = text.find("HANDOFF wrapper: successor pid=");
  ASSERT_NE(at, std::string::npos) << text;
  const auto successor = process::pid_from_text(text.substr(at + 31, text.find(' ', at + 31) - at - 31));
  ASSERT_TRUE(successor) << text;
  send("bob", "ask:during");
  // Killed first, then freed: a successor that found its start free would go
  // on to take the Psyche over.
  ASSERT_EQ(::kill(static_cast<pid_t>(*successor), SIGKILL), 0);
  fs::remove(fake_dir_ / "hang-start");
  fs::remove(fake_dir_ / "fail");
  // Its session start, left holding in a group of its own.
  const auto held_start = pid_of_last_call("arg:--session-id");
  ASSERT_TRUE(held_start);
  ::kill(*held_start, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return log_count("ended before it took the Psyche over") > 0; }, 20s)) << log();
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:kept") && answered("bob", "answer:during"); }, 30s))
      << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  std::vector<std::string> answers;
  for (const auto& r : inbox("bob")) {
    if (r.from_id == "velmo-psyche") answers.push_back(r.body);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"answer:kept", "answer:during"})) << log();
  EXPECT_EQ(calls_with("ask:during"), 1u);
  EXPECT_EQ(log_count("HANDOFF: taking the Psyche over"), 0u) << log();
  EXPECT_NE(wrapper_pid(), successor);
}

// A successor that lives a while, never takes the Psyche over and exits 1
// leaves it with its predecessor, wherever it was in its start: a later
// message is answered, with no revive by hand.
TEST_F(WrapperLifeE2e, ASuccessorThatLivesThreeSecondsAndExitsLeavesThePsycheRunning) {
  start_agent("30");
  const auto wrapper = wrapper_pid();
  ASSERT_TRUE(wrapper);
  install_successor("#!/bin/sh\nsleep 3\nexit 1\n");
  ASSERT_TRUE(test::eventually([&] { return log_count("ended before it took the Psyche over") > 0; }, 30s)) << log();
  send("bob", "ask:later");
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:later"); }, 20s)) << log();
  EXPECT_EQ(wrapper_pid(), wrapper);
  EXPECT_TRUE(process::is_process_alive(*wrapper));
  EXPECT_TRUE(fs::exists(veskery::ready_file("velmo-psyche")));
}

// A global ignore file of the user's that ignores `*.log` (and an attributes
// file) reaches no Git run of the store: every save records, start after start.
TEST_F(WrapperLifeE2e, TheUsersGlobalIgnoreFileNeverRefusesAHistoryCommit) {
  const fs::path user = dir_.path() / "user-home";
  test::write_text_file(user / ".config" / "git" / "ignore", "*.log\n*.md\n");
  test::write_text_file(user / ".config" / "git" / "attributes", "* filter=absent\n");
  env_.set.push_back({"HOME", user.string()});
  env_.unset.push_back("XDG_CONFIG_HOME");
  start_agent("30");
  ASSERT_TRUE(test::eventually([&] { return log().find("init_session: session") != std::string::npos; }, 20s));
  EXPECT_EQ(log().find("history not recorded"), std::string::npos) << log();  // no context file yet: nothing to add
  for (const char* note : {"first save"}) {
    auto saved = vesk({"live", "context-save", "velmo", note});
    EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
  }
  auto stopped = vesk({"live", "stop", "velmo"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  const auto history = [&](std::vector<std::string> args) {
    auto out = subprocess::run_captured(live::context_history::git_command(std::move(args), veskery::psyche_dir()));
    return out ? out->stdout : std::string("<git did not run>");
  };
  // The second start moves the last run's log into the store and records it.
  start_agent("30");
  ASSERT_TRUE(test::eventually([&] { return history({"log", "--format=%s"}).starts_with("velmo g2 #1\n"); }, 20s))
      << history({"log", "--format=%s"}) << log();
  auto saved = vesk({"live", "context-save", "velmo", "second save"});
  EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
  EXPECT_EQ(history({"ls-files"}), "velmo.log\nvelmo.md\n");
  EXPECT_EQ(history({"log", "--format=%s"}), "velmo g2 #2\nvelmo g2 #1\nvelmo g1 #1\n");
}

// A stop during a slow turn ends at once, with the turn's processes.
TEST_F(WrapperLifeE2e, StopDuringASlowTurnLeavesNoCli) {
  const pid_t turn = slow_turn("sleep:30 ask:never");
  ASSERT_NE(turn, 0);
  const auto wrapper = wrapper_pid();
  ASSERT_TRUE(wrapper);

  const auto before = std::chrono::steady_clock::now();
  auto stopped = vesk({"live", "stop", "velmo"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.out, "LIVE_STOPPED:velmo\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(test::eventually([&] { return group_gone(turn); }, 3s));
  EXPECT_FALSE(process::is_process_alive(*wrapper));
}

struct BrokenSuccessor {
  const char* name;
  bool half_copied;  // else a script that ends at once
};

void PrintTo(const BrokenSuccessor& c, std::ostream* os) { *os << c.name; }

class WrapperBrokenSuccessorE2e : public WrapperLifeE2e, public ::testing::WithParamInterface<BrokenSuccessor> {};

// A successor that cannot run is tried once: the wrapper keeps its Psyche,
// answers, and its inner polls stop deferring to that target.
TEST_P(WrapperBrokenSuccessorE2e, IsTriedOnceAndThePsycheAnswersOn) {
  start_agent("2");
  const auto wrapper = wrapper_pid();
  ASSERT_TRUE(wrapper);
  std::string content = "#!/bin/sh\necho broken >&2\nexit 1\n";
  if (GetParam().half_copied) {
    content = test::read_text_file(VESK_BINARY).substr(0, 65536);  // the copy stopped early
  }
  install_successor(content);
  ASSERT_TRUE(test::eventually([&] { return log().find("never trying") != std::string::npos; }, 20s)) << log();

  send("bob", "ask:still there");
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:still there"); }, 20s)) << log();
  const size_t iteration = log_count("poll iteration");
  ASSERT_TRUE(test::eventually([&] { return log_count("poll iteration") >= iteration + 3; }, 20s)) << log();
  EXPECT_EQ(log_count("HANDOFF wrapper: new target=") + log_count("HANDOFF wrapper (from defer): target="), 1u)
      << log();
  EXPECT_LE(log_count("poll signaled HANDOFF_DEFER"), 1u) << log();
  EXPECT_EQ(log_count("consecutive_empty=3/3"), 0u) << log();
  EXPECT_EQ(wrapper_pid(), wrapper);
  EXPECT_TRUE(process::is_process_alive(*wrapper));
  EXPECT_TRUE(fs::exists(veskery::ready_file("velmo-psyche")));
}

INSTANTIATE_TEST_SUITE_P(Cases, WrapperBrokenSuccessorE2e,
                         ::testing::Values(BrokenSuccessor{"ends_at_once", false}, BrokenSuccessor{"half_copied", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A newer install that is a launcher of the running executable hands off
// once: the successor never hands off to the target it was started through.
TEST_F(WrapperLifeE2e, ALauncherOfTheSameExecutableHandsOffOnce) {
  start_agent("1");
  const auto first = wrapper_pid();
  ASSERT_TRUE(first);
  install_successor(launcher());
  ASSERT_TRUE(test::eventually([&] { return wrapper_pid() && wrapper_pid() != first; }, 20s)) << log();
  const auto second = wrapper_pid();
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*first); }, 5s));
  const size_t iteration = log_count("poll iteration");
  ASSERT_TRUE(test::eventually([&] { return log_count("poll iteration") >= iteration + 4; }, 20s)) << log();

  send("bob", "ask:after the handoff");
  ASSERT_TRUE(test::eventually([&] { return answered("bob", "answer:after the handoff"); }, 20s)) << log();
  EXPECT_EQ(log_count("HANDOFF wrapper: new pid="), 1u) << log();
  EXPECT_EQ(wrapper_pid(), second) << log();
  EXPECT_TRUE(process::is_process_alive(*second));
  EXPECT_EQ(calls_with("arg:--session-id"), 1u);
}

// A signoff that lands while a turn runs is not overtaken by the orphan
// check (the signoff took Self's `ready`): its final session runs, once.
TEST_F(WrapperLifeE2e, ASignoffDuringATurnRunsTheFinalSessionOnce) {
  ASSERT_NE(slow_turn("sleep:4 ask:mid"), 0);
  const auto wrapper = wrapper_pid();
  ASSERT_TRUE(wrapper);
  auto signoff = vesk({"live", "signoff", "velmo", "-m", "bye"});
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*wrapper); }, 30s)) << log();
  EXPECT_EQ(final_sessions(), 1u) << log();
  EXPECT_EQ(calls_with("FINAL COMMUNE:<br>bye"), 1u);
  EXPECT_TRUE(answered("bob", "answer:mid"));
  EXPECT_EQ(log().find("orphan confirmed"), std::string::npos) << log();
}

// A signoff sent while the first session starts is newer than the agent's
// start: it is not discarded as stale, and it ends the agent.
TEST_F(WrapperLifeE2e, ASignoffDuringTheFirstStartIsKept) {
  fs::rename(bin_ / "claude", bin_ / "claude-real");
  // The session start says it has begun, then holds while `hold-start` is
  // there (at most a minute): the signoff lands during it, however slow the
  // machine.
  test::write_text_file(fake_dir_ / "hold-start", "");
  test::write_text_file(bin_ / "claude",
                        "#!/bin/bash\n"
                        "if [ \"${1-}\" = \"-p\" ] && [ \"${2-}\" = \"--session-id\" ]; then\n"
                        "  : > \"$FAKE_CLAUDE_DIR/starting\"; i=0\n"
                        "  while [ -e \"$FAKE_CLAUDE_DIR/hold-start\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
                        "fi\n"
                        "exec \"$(dirname \"$0\")/claude-real\" \"$@\"\n",
                        true);
  host_.emplace((bin_ / "claude").string(),
                std::vector<std::string>{"claude-host", VESK_BINARY, "live", "start", "velmo", "--period", "30"}, env_,
                project_);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(fake_dir_ / "starting"); }, 20s)) << log();
  // `live start` names the wrapper once it has started it, which may come
  // after the wrapper's own first start.
  ASSERT_TRUE(test::eventually([&] { return wrapper_pid().has_value(); }, 20s)) << log();
  const auto wrapper = wrapper_pid();
  auto signoff = vesk({"live", "signoff", "velmo", "-m", "early"});
  fs::remove(fake_dir_ / "hold-start");
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*wrapper); }, 30s))
      << log() << "\nself ready: " << fs::exists(veskery::ready_file("velmo")) << "\nsignoff: " << signoff.out
      << signoff.err << "\nrows: " << inbox("velmo-psyche").size();
  EXPECT_EQ(final_sessions(), 1u) << log();
  EXPECT_EQ(calls_with("FINAL COMMUNE:<br>early"), 1u);
  EXPECT_EQ(log().find("stale"), std::string::npos) << log();
  EXPECT_EQ(log().find("orphan confirmed"), std::string::npos) << log();
}

// A signoff sent while the wrapper hands off reaches the successor, which
// keeps it (it came after the agent's start) and runs the final session once.
TEST_F(WrapperLifeE2e, ASignoffDuringAHandoffIsKeptByTheSuccessor) {
  start_agent("30");
  // The successor holds before it runs while `hold` is there (at most a
  // minute): the signoff lands during the handoff, however slow the machine.
  const fs::path hold = fake_dir_ / "hold-successor";
  test::write_text_file(hold, "");
  install_successor(launcher("i=0\nwhile [ -e '" + hold.string() +
                             "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"));
  ASSERT_TRUE(test::eventually([&] { return log().find("HANDOFF wrapper: successor pid=") != std::string::npos; }, 20s))
      << log();
  auto signoff = vesk({"live", "signoff", "velmo", "-m", "handing over"});
  fs::remove(hold);
  ASSERT_EQ(signoff.code, 0) << signoff.out << signoff.err;
  ASSERT_TRUE(test::eventually([&] { return calls_with("FINAL COMMUNE:<br>handing over") > 0; }, 30s)) << log();
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(veskery::ready_file("velmo-psyche")); }, 20s)) << log();
  // The successor's last line: no final session of it comes after it, and
  // its predecessor ended when it took over.
  ASSERT_TRUE(test::eventually([&] { return log_count("wrapper exiting") >= 1; }, 20s)) << log();
  EXPECT_EQ(final_sessions(), 1u) << log();
  EXPECT_EQ(log().find("stale"), std::string::npos) << log();
  EXPECT_EQ(log().find("orphan confirmed"), std::string::npos) << log();
}

// Self rewrites its commune drop while the first version is being fed: the
// rewrite is a new drop, and both versions reach the Psyche.
TEST_F(WrapperLifeE2e, ADropRewrittenDuringItsTurnFeedsBothVersions) {
  start_agent("30");
  test::Child self_poll(VESK_BINARY, {"poll", "velmo", "listen", "--live"}, env_, project_);
  const fs::path drop = project_ / ".claude" / "velmo-commune.md";
  test::write_text_file(drop, "sleep:3 first notes");
  ASSERT_TRUE(test::eventually([&] { return run_of("first notes").has_value(); }, 20s)) << log();
  test::write_text_file(drop, "second notes");
  ASSERT_TRUE(test::eventually([&] { return log_count("[FILE-DROP] consumed kind=commune") == 2; }, 30s)) << log();
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_FALSE(fs::exists(drop_files::taken_drop_path(drop)));
  EXPECT_EQ(calls_with("first notes"), 1u);
  EXPECT_EQ(calls_with("second notes"), 1u);
}

// A period of 0 would make every inner poll return at once: a busy loop of
// paid runs. Every command that starts a wrapper refuses it, before anything.
TEST_F(WrapperLifeE2e, APeriodOfZeroIsRefused) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"live", "start", "velmo", "--period", "0"}, "START: --period must be at least 1 second\n"},
      {{"live", "revive", "velmo", "--period", "0"}, "REVIVE: --period must be at least 1 second\n"},
      {{"live", "fork", "velmo", "tosk", "--period", "0"}, "FORK: --period must be at least 1 second\n"},
  };
  test::write_text_file(veskery::context_file("velmo"), "context");
  for (const auto& c : cases) {
    auto r = vesk(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(veskery::wrapper_pid_file("velmo")));
  EXPECT_FALSE(fs::exists(veskery::wrapper_pid_file("tosk")));
  EXPECT_FALSE(fs::exists(veskery::context_file("tosk")));
  EXPECT_FALSE(fs::exists(veskery::info_file("velmo")));
}

// Revive keeps the period the agent was started with.
TEST_F(WrapperLifeE2e, ReviveKeepsThePeriod) {
  start_agent("7");
  ASSERT_TRUE(test::eventually([&] { return log().find("init_session: session") != std::string::npos; }, 20s));
  auto revived = vesk({"live", "revive", "velmo"});
  ASSERT_EQ(revived.code, 0) << revived.out << revived.err;
  const auto pid = wrapper_pid();
  ASSERT_TRUE(pid);
  const auto args = process::process_args(*pid);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[1], "_psyche-wrapper");
  EXPECT_EQ(args[3], "7");
}

}  // namespace
}  // namespace vesk
