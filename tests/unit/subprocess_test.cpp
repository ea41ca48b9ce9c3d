/*
 * Drives the process-spawning calls end to end: capture with no inherited descriptors or input,
 * runs with input, a time limit and a working directory, children bound to their parent, and fully
 * detached children. Several cases re-run this very binary through kSelfExeLink with a child-mode
 * variable, so the child's behaviour comes from the child_modes helpers. Checks cover what the
 * child starts with (descriptors, stdin, signal masks and dispositions, environment, arguments),
 * how its end is reported (exit code, -1 for a signal, timeouts), and that failed spawns return
 * errno text and leak no descriptor.
 */
#include "common/subprocess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/child_modes.hpp"

namespace vesk::subprocess {
namespace {

// On a failed spawn the failure is recorded and an empty CapturedOutput returned, so callers'
// field checks fail instead of the test crashing.
CapturedOutput run_ok(const fs::path& exe, const std::vector<std::string>& args, const EnvList& env = {}) {
  auto run = spawn_capture_no_inherit(exe, args, env);
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
  return run.ok() ? std::move(run).value() : CapturedOutput{};
}

// env_with keeps the inherited environment and adds the mode, then the extra pairs are appended.
CapturedOutput run_child_mode(const std::string& mode, EnvList extra = {}) {
  EnvList env = env_with(test::kChildModeVar, mode);
  env.insert(env.end(), extra.begin(), extra.end());
  return run_ok(kSelfExeLink, {}, env);
}

// Counts every /proc/self/fd entry except "." and "..", including the one opendir holds; that one
// is there on each call, so before/after comparisons still match.
size_t open_fd_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// The stray descriptors lack close-on-exec, so the child listing only "0 1 2" shows the spawner
// closes everything else.
TEST(SpawnCapture, ChildHoldsOnlyTheStandardDescriptors) {
  // Descriptors opened the careless way, without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_EQ(::pipe(stray_pipe), 0);
  const auto run = run_child_mode("list-fds");
  EXPECT_EQ(run.stdout, "0 1 2");
  EXPECT_EQ(run.exit_code, 0) << run.stderr;
  ::close(stray);
  ::close(stray_pipe[0]);
  ::close(stray_pipe[1]);
}

// Our stdin is swapped for a pipe holding "LEAK" and restored afterwards from the dup; cat
// printing nothing shows the child gets no input from us.
TEST(SpawnCapture, ChildReadsNoInputFromTheCaller) {
  int feed[2];
  ASSERT_EQ(::pipe(feed), 0);
  ASSERT_EQ(::write(feed[1], "LEAK\n", 5), 5);
  ::close(feed[1]);
  const int saved = ::dup(0);
  ::dup2(feed[0], 0);
  ::close(feed[0]);
  const auto run = run_ok("/bin/sh", {"-c", "cat; echo done"});
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(run.stdout, "done\n");
}

// Six MiB per stream is far beyond a pipe buffer, so a reader that drained one stream to its end
// before the other would leave the child blocked; the per-stream pattern also tells the two
// streams apart.
TEST(SpawnCapture, ReturnsMegabytesOnBothStreamsIntact) {
  constexpr size_t kSize = 6 * 1024 * 1024;
  const auto run = run_child_mode("big-output", {{"VESK_UNIT_CHILD_BYTES", std::to_string(kSize)}});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.stdout.size(), kSize);
  ASSERT_EQ(run.stderr.size(), kSize);
  EXPECT_TRUE(run.stdout == test::child_pattern(kSize, 1));
  EXPECT_TRUE(run.stderr == test::child_pattern(kSize, 2));
}

// printf ends each "$@" argument with a NUL and "sh" fills $0; the loop splits on NUL, so empty
// arguments and shell metacharacters must arrive as separate, unparsed strings.
TEST(SpawnCapture, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "say \"hi\" 'there'", "trail\\", "", "$HOME;`x`|*"};
  std::vector<std::string> argv = {"-c", R"(printf '%s\0' "$@")", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = run_ok("/bin/sh", argv);
  std::vector<std::string> got;
  size_t start = 0;
  for (size_t nul; (nul = run.stdout.find('\0', start)) != std::string::npos; start = nul + 1) {
    got.push_back(run.stdout.substr(start, nul - start));
  }
  EXPECT_EQ(got, args);
}

// Death by SIGTERM or SIGKILL is reported as -1, while exit 255 stays 255.
TEST(SpawnCapture, ExitCodesAndDeathBySignal) {
  const std::pair<const char*, int32_t> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -1}, {"kill -KILL $$", -1},
      {"echo out; echo err >&2; exit 7", 7},
  };
  for (const auto& [script, code] : cases) EXPECT_EQ(run_ok("/bin/sh", {"-c", script}).exit_code, code) << script;
  const auto quiet = run_ok("/bin/true", {});
  EXPECT_EQ(quiet.stdout, "");
  EXPECT_EQ(quiet.stderr, "");
  const auto both = run_ok("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(both.stdout, "out\n");
  EXPECT_EQ(both.stderr, "err\n");
}

// Parses the hex mask after "Field:\t" in a /proc status text; a missing field yields all bits
// set, so the checks that expect zero fail.
uint64_t status_mask(const std::string& status, const std::string& field) {
  const auto at = status.find(field + ":\t");
  return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// This process ignores SIGPIPE and may block signals; a child must not
// inherit either. Both are set while this lives.
class SignalsAsTheToolHasThem {
 public:
  // Ignores SIGPIPE and blocks SIGUSR1 for this thread, saving the old state that the destructor
  // puts back; copying is deleted so the state is restored once.
  SignalsAsTheToolHasThem() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_action_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~SignalsAsTheToolHasThem() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_action_, nullptr);
  }
  SignalsAsTheToolHasThem(const SignalsAsTheToolHasThem&) = delete;
  SignalsAsTheToolHasThem& operator=(const SignalsAsTheToolHasThem&) = delete;

 private:
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
};

TEST(SpawnCapture, ChildStartsWithDefaultSignals) {
  const auto run = [] {
    SignalsAsTheToolHasThem dirty;
    return run_ok("/bin/cat", {"/proc/self/status"});
  }();
  // Bit SIGPIPE-1 of SigIgn is SIGPIPE; the child is cat reading its own status, so both masks are
  // the child's.
  EXPECT_EQ(status_mask(run.stdout, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << run.stdout;
  EXPECT_EQ(status_mask(run.stdout, "SigBlk"), 0u) << run.stdout;
}

TEST(SpawnInheritStdio, ChildBoundToItsParentStartsCleanAndReportsExecFailures) {
  test::TempDir dir;
  const fs::path out = dir.path() / "status";
  // After "-c script" the first argument becomes $0, so the script writes to the output path.
  Command cmd{"sh", {"-c", "cat /proc/self/status > \"$0\"", out.string()}, {}, std::nullopt};
  cmd.end_with_parent = true;
  auto pid = [&] {
    SignalsAsTheToolHasThem dirty;
    return spawn_inherit_stdio(cmd);
  }();
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status_mask(text, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(status_mask(text, "SigBlk"), 0u) << text;

  // The exec failures below, by absolute and by PATH name, must come back as errors with errno
  // text and leave the descriptor count unchanged.
  const size_t before = open_fd_count();
  for (const char* exe : {"/nonexistent/vesk-no-such-program", "vesk-no-such-program"}) {
    Command missing{exe, {}, {}, std::nullopt};
    missing.end_with_parent = true;
    auto run = spawn_inherit_stdio(missing);
    ASSERT_FALSE(run.ok()) << exe;
    EXPECT_EQ(run.error().message, "execve failed: No such file or directory");
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(SpawnCapture, MissingExecutableIsAnErrorAndLeaksNothing) {
  const size_t before = open_fd_count();
  for (const char* exe : {"/nonexistent/vesk-no-such-program", "vesk-no-such-program"}) {
    auto run = spawn_capture_no_inherit(exe, {}, {});
    ASSERT_FALSE(run.ok()) << exe;
    // The capture path reports the failure from posix_spawn, unlike the fork-based paths that
    // report execve.
    EXPECT_EQ(run.error().message, "posix_spawn failed: No such file or directory");
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(SpawnCapture, EnvironmentListReplacesOrInherits) {
  test::ScopedEnv env;
  env.set("VESK_UNIT_MARK", "inherited value");
  EXPECT_EQ(run_ok("/bin/sh", {"-c", R"(printf %s "$VESK_UNIT_MARK")"}).stdout, "inherited value");
  // A non-empty list replaces the environment outright, while an empty one inherits; env_with adds
  // to the inherited set.
  EXPECT_EQ(run_ok("/usr/bin/env", {}, {{"ONLY", "1"}, {"SECOND", "a=b"}}).stdout, "ONLY=1\nSECOND=a=b\n");
  const auto added = run_ok("/bin/sh", {"-c", R"(printf '%s|%s' "$VESK_UNIT_MARK" "$VESK_UNDER_WRAPPER")"},
                            env_with("VESK_UNDER_WRAPPER", "1"));
  EXPECT_EQ(added.stdout, "inherited value|1");
  env.set("VESK_UNDER_WRAPPER", "0");
  size_t count = 0;
  // env_with replaces an inherited value of the same name rather than adding a second entry.
  for (const auto& [name, value] : env_with("VESK_UNDER_WRAPPER", "1")) count += name == "VESK_UNDER_WRAPPER";
  EXPECT_EQ(count, 1u);
}

TEST(SpawnCapture, RunsInTheGivenDirectory) {
  test::TempDir dir;
  Command cmd{"pwd", {}, {}, dir.path()};
  auto run = run_captured(no_window(cmd));
  ASSERT_TRUE(run.ok()) << run.error().message;
  // The canonical path lets a temporary directory reached through a symlink still match what pwd
  // prints.
  EXPECT_EQ(run->stdout, fs::canonical(dir.path()).native() + "\n");
}

TEST(SpawnCapture, FeedsTheGivenInputThenCloses) {
  Command cmd{"/bin/sh", {"-c", "wc -c; cat >/dev/null; echo end"}, {}, std::nullopt};
  // 300 KiB is 307200 bytes, the count wc prints; an empty input must still give EOF, so wc prints
  // 0.
  cmd.input = std::string(300 * 1024, 'x');  // more than a pipe holds
  auto run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->stdout, "307200\nend\n");
  EXPECT_FALSE(run->timed_out);
  cmd.input = "";
  run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->stdout, "0\nend\n");
}

TEST(SpawnCapture, ChildThatReadsNoInputDoesNotHurtTheCaller) {
  // Our write meets a closed pipe: EPIPE, and no SIGPIPE may end this process.
  struct sigaction dfl {}, old_action {};
  // SIGPIPE is set to its default so a write that raised it would end this process; the child
  // closes stdin, so the 1 MiB write must meet EPIPE quietly.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old_action);
  Command cmd{"/bin/sh", {"-c", "exec 0<&-; echo gone"}, {}, std::nullopt};
  cmd.input = std::string(1024 * 1024, 'y');
  auto run = run_captured(cmd);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->stdout, "gone\n");
  EXPECT_EQ(run->exit_code, 0);
}

TEST(SpawnCapture, TimeLimitKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  Command cmd{"/bin/sh",
              {"-c", "sleep 30 & echo $! > \"$1\"; echo started; wait", "sh", pid_file.native()},
              {},
              std::nullopt};
  // The backgrounded sleep 30 is a grandchild; it must be gone within 5 s of the limit, showing
  // the kill reaches what the child started.
  cmd.time_limit = std::chrono::milliseconds(300);
  const auto began = std::chrono::steady_clock::now();
  auto run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->stdout, "started\n");
  std::ifstream in(pid_file);
  uint32_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process::is_process_alive(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process::is_process_alive(grandchild));

  // The same command with a roomy limit shows a quick run is not flagged as timed out.
  cmd.args = {"-c", "echo quick"};
  cmd.time_limit = std::chrono::seconds(10);
  run = run_captured(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->stdout, "quick\n");
}

// waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children; it may also reap
// a zombie child.
bool has_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

void end_and_wait(uint32_t pid) {
  process::kill_process(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process::is_process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process::is_process_alive(pid));
}

// Each entry is "fd=target", sorted, so sets compare exactly; read errors go to ec and leave the
// list short.
std::vector<std::string> fd_targets(uint32_t pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(e.path().filename().native() + "=" + fs::read_symlink(e.path(), ec).native());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(SpawnDetached, ChildIsNotOurDescendantAndLeavesNoZombie) {
  // Requires no children at the start; no children after the spawn means the intermediate process
  // was reaped and the sleep belongs to another parent.
  ASSERT_FALSE(has_children());
  auto pid = spawn_detached_no_inherit("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_FALSE(has_children());  // the intermediate process has been reaped
  ASSERT_TRUE(process::is_process_alive(*pid));
  const auto entry = process::read_process_entry(*pid);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->parent, static_cast<uint32_t>(::getpid()));
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));  // a session of its own
  // sleep may open files of its own while it starts; a leaked descriptor
  // would stay, so wait for the set to settle.
  const std::vector<std::string> expected = {"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  std::vector<std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls up to 5 s for the descriptor set to settle at three /dev/null entries.
  do {
    fds = fd_targets(*pid);
    if (fds == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(fds, expected);
  end_and_wait(*pid);
}

TEST(SpawnDetached, OutlivesTheProcessThatStartedIt) {
  // The child mode prints the detached pid and exits; that pid still running shows the detached
  // process outlives its starter.
  const auto run = run_child_mode("detach-sleep");
  ASSERT_EQ(run.exit_code, 0) << run.stderr;
  const auto pid = static_cast<uint32_t>(std::stoul(run.stdout));
  ASSERT_TRUE(process::is_process_alive(pid));
  end_and_wait(pid);
}

TEST(SpawnDetached, ExecFailuresComeBackAsErrors) {
  auto missing = spawn_detached_no_inherit("/nonexistent/vesk-no-such-program", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "execve failed: No such file or directory");
  test::TempDir dir;
  // execve of a directory fails with EACCES; a missing working directory surfaces as a chdir
  // failure, and none of these leave a child behind.
  auto not_exe = spawn_detached_no_inherit(dir.path(), {}, {});  // a directory
  ASSERT_FALSE(not_exe.ok());
  EXPECT_EQ(not_exe.error().message, "execve failed: Permission denied");
  auto bad_cwd = spawn_detached(Command{"/bin/true", {}, {}, dir.path() / "missing"});
  ASSERT_FALSE(bad_cwd.ok());
  EXPECT_EQ(bad_cwd.error().message, "chdir failed: No such file or directory");
  EXPECT_FALSE(has_children());
}

TEST(SelfExe, NamesThisBinary) {
  EXPECT_EQ(self_exe(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(self_exe().is_absolute());
}

}  // namespace
}  // namespace vesk::subprocess
