// How a bounded child run ends: when the child misbehaves (it ignores SIGTERM,
// or it leaves a grandchild behind that keeps its pipes open), and when it
// simply runs long.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "unit/child_modes.hpp"

namespace vesk::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t read_pid(const fs::path& file) {
  uint32_t pid = 0;
  for (int i = 0; i < 200 && pid == 0; ++i) {
    std::ifstream in(file);
    if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

TEST(SpawnBounds, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  Command cmd{"/bin/sh", {"-c", "setsid sleep 30 & echo $! > \"$1\"; echo done", "sh", pid_file.native()}, {},
              std::nullopt};
  cmd.input = "ignored";
  cmd.time_limit = std::chrono::seconds(60);
  const auto began = Clock::now();
  auto run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_LT(Clock::now() - began, LINGER + std::chrono::seconds(15)) << "well before the grandchild's 30 s";
  EXPECT_EQ(run->stdout, "done\n");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
  const uint32_t grandchild = read_pid(pid_file);
  ASSERT_NE(grandchild, 0u);
  process::kill_process(grandchild);
}

// A caller told to stop takes its child's whole group down at once, not at
// the end of the time limit.
TEST(SpawnBounds, AReadableStopDescriptorEndsTheChildsWholeGroup) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  Command cmd{"/bin/sh", {"-c", "sleep 30 & echo $! > \"$1\"; echo up; wait", "sh", pid_file.native()}, {},
              std::nullopt};
  cmd.time_limit = std::chrono::seconds(60);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  cmd.stop_fd = stop[0];
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::write(stop[1], "s", 1), 1);
  });
  const auto began = Clock::now();
  auto run = run_captured(cmd);
  later.join();
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_LT(Clock::now() - began, KILL_GRACE);
  EXPECT_TRUE(run->stopped);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->stdout, "up\n");
  const uint32_t grandchild = read_pid(pid_file);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(process::wait_gone(grandchild, std::chrono::seconds(5)));
  ::close(stop[0]);
  ::close(stop[1]);
}

// A bound captured child gets SIGTERM when the process that runs it is
// killed outright: it never works on for a caller that is gone.
TEST(SpawnBounds, ABoundCapturedChildEndsWithItsCaller) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "child";
  auto env = env_with(test::kChildModeVar, "bound-sleep");
  env.emplace_back("VESK_UNIT_CHILD_FILE", pid_file.native());
  auto caller = spawn_inherit_stdio(Command{"/proc/self/exe", {}, env, std::nullopt});
  ASSERT_TRUE(caller.ok()) << caller.error().message;
  const uint32_t child = read_pid(pid_file);
  ASSERT_NE(child, 0u);
  ::kill(*caller, SIGKILL);
  ASSERT_EQ(::waitpid(*caller, nullptr, 0), *caller);
  EXPECT_TRUE(process::wait_gone(child, std::chrono::seconds(5)));
  process::kill_process(child);
}

TEST(SpawnBounds, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  Command cmd{"/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, {}, std::nullopt};
  // The limit leaves the shell time to set its trap even on a loaded
  // machine: a SIGTERM before it would end the shell at once.
  cmd.time_limit = std::chrono::seconds(2);
  const auto began = Clock::now();
  auto run = run_captured(cmd);
  const auto took = Clock::now() - began;
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->stdout, "up\n");
  EXPECT_GE(took, *cmd.time_limit + KILL_GRACE);
  EXPECT_LT(took, *cmd.time_limit + KILL_GRACE + std::chrono::seconds(15));
}

TEST(SpawnBounds, ChildThatClosesItsOutputsStillGetsItsTime) {
  Command cmd{"/bin/sh", {"-c", "exec >&- 2>&-; sleep 0.3; exit 3"}, {}, std::nullopt};
  cmd.time_limit = std::chrono::seconds(20);
  auto run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 3);
}

// The times this thread gave up the processor: each wait that ended counts one.
long waits_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A wrapper waits for hours on its inner poll: the wait sleeps until the child
// ends (it neither looks at it every few milliseconds nor notices its end late),
// with the outputs open or closed before the end.
TEST(SpawnBounds, BoundedRunSleepsUntilTheChildEnds) {
  const int probe = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (probe < 0) GTEST_SKIP() << "no pidfds on this kernel: the run looks at the child periodically";
  ::close(probe);
  for (const char* script : {"sleep 1; echo done", "exec >&- 2>&-; sleep 1"}) {
    SCOPED_TRACE(script);
    Command cmd{"/bin/sh", {"-c", script}, {}, std::nullopt};
    cmd.time_limit = std::chrono::seconds(60);
    const long before = waits_of_this_thread();
    const auto began = Clock::now();
    auto run = run_captured(cmd);
    const auto took = Clock::now() - began;
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_GE(took, std::chrono::seconds(1));
    // The start, the output, the ends of the pipes and of the child (3 to 5
    // here); a look every 100 ms (or 20 ms once the outputs are closed) would
    // add 10 to 50.
    EXPECT_LE(waits_of_this_thread() - before, 8);
  }
}


// A child that writes without end cannot make the caller hold all of it: past
// the limit its output is read and dropped, and the run says so.
TEST(SpawnBounds, OutputPastTheLimitIsDroppedAndReported) {
  for (const bool limited_time : {false, true}) {
    Command cmd{"/bin/sh", {"-c", "head -c 3000000 /dev/zero; echo tail >&2; exit 7"}, {}, std::nullopt};
    cmd.output_limit = 1024 * 1024;
    if (limited_time) cmd.time_limit = std::chrono::seconds(60);
    auto run = run_captured(cmd);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->stdout.size(), 1024u * 1024u);
    EXPECT_EQ(run->stderr, "tail\n");
    EXPECT_TRUE(run->output_cut);
    EXPECT_EQ(run->exit_code, 7);  // the child ran to its end
  }
  Command small{"/bin/sh", {"-c", "head -c 1048576 /dev/zero"}, {}, std::nullopt};
  small.output_limit = 1024 * 1024;
  auto run = run_captured(small);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->output_cut);
  EXPECT_EQ(run->stdout.size(), 1024u * 1024u);
}

}  // namespace
}  // namespace vesk::subprocess
