/*
 * Starts a test's child process with posix_spawnp, its three standard streams piped, every signal
 * reset to default and unmasked, and an environment made from this process's with chosen names
 * dropped or replaced. Output is gathered by pump, which polls the open read ends and appends to
 * out_buf_ or err_, closing an end at end of stream or on a read error; read_line, read_rest, wait
 * and wait_to_write all drive it. running and wait reap the child with waitpid and keep the raw
 * status in status_, which signal, term_signal and the destructor check so a reaped pid is never
 * signalled. finish closes stdin, waits, kills on timeout and collects the output.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

extern char** environ;

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;

// An inherited entry is dropped when its name, the text before the first '=', is in unset or set;
// each set pair is then appended. So inherited ZNA_HOME=/a with set ZNA_HOME=/b gives only
// ZNA_HOME=/b.
std::vector<std::string> build_env(const ChildEnv& env) {
  std::set<std::string> drop(env.unset.begin(), env.unset.end());
  for (const auto& kv : env.set) drop.insert(kv.first);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (drop.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [k, v] : env.set) out.push_back(k + "=" + v);
  return out;
}

// A normal exit gives its code and a death by signal gives 128 plus the signal, so SIGKILL (9)
// gives 137; any other status gives -1.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Clamped at 0 so a passed deadline becomes a poll that returns at once, not a negative timeout,
// which poll would treat as no limit.
int ms_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildEnv home_env(const std::filesystem::path& home) {
  ChildEnv env;
  env.set = {{"ZNA_HOME", home.string()},
             {"CLAUDE_CONFIG_DIR", (home / "claude-config").string()}};
  env.unset = {"VESK_UNDER_WRAPPER", "VESK_HANDOFF_CHILD", "VESK_SESSION_ID", "ZNA_TRACE",
               "ZNA_WRAPPER_HANDOFF", "ZNA_TRAMPOLINE_GUARD", "CLAUDE_PID", "VESK_TRANSCRIPT_PATH"};
  return env;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const ChildEnv& env,
             const std::filesystem::path& cwd) {
  int in[2];
  int out[2];
  int err[2];
  // With O_CLOEXEC no pipe end leaks into the child; the dup2 targets 0, 1 and 2 do not carry the
  // flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The child gets default actions for every signal and an empty mask, so a signal this process
  // ignores or blocks, such as SIGPIPE here, is not inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The strings stay alive in argv_store and env_store, so the char pointers handed to
  // posix_spawnp remain valid for the call.
  std::vector<std::string> argv_store{exe};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store = build_env(env);
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  // posix_spawnp returns an errno value in rc rather than setting errno.
  int rc = ::posix_spawnp(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are already closed here, so out_ sees end of stream once the child and
  // anything it started close theirs; on failure the parent's ends are closed and pid_ is set to
  // -1, so the destructor neither kills nor waits.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed for " + exe + ": " + std::strerror(rc));
  }
  in_ = in[1];
  out_ = out[0];
  err_fd_ = err[0];
  // Writes to a child that does not read must not block the test for ever.
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

// Only a child not yet reaped is killed and waited for; one already reaped by running or wait is
// left alone, because its pid may by now belong to another process.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_, out_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A child may end before it reads its input; the write then fails with EPIPE
// and raises SIGPIPE, which would end the whole test binary. SIGPIPE is held
// back in this thread for the write, and one it raised is taken off again.
// While the pipe is full the child's output is read, so a child that writes
// before it reads cannot stall both sides; the write gives up after a bound.
void Child::write_stdin(const std::string& text) {
  if (in_ < 0 || text.empty()) return;
  sigset_t pipe_only;
  sigset_t old_mask;
  sigset_t pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  // Whether a SIGPIPE was pending before the write decides, below, whether one may be taken off; a
  // signal that was already pending is left for the restored mask.
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  size_t done = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the non-blocking pipe is full: wait for room, reading output meanwhile, until
    // the 20 s bound; after it, EAGAIN falls through and the write stops with the rest unsent.
    if (n < 0 && errno == EAGAIN && Clock::now() < end) {
      wait_to_write(std::chrono::milliseconds(ms_left(end)));
      continue;
    }
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // sigtimedwait with a zero timeout takes the SIGPIPE this write raised off the thread before the
  // old mask returns, so it is never delivered.
  if (broken && !already_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Returns once the pipe takes more input, reading whatever the child writes
// meanwhile: a full pipe costs no more than the child's read of it.
void Child::wait_to_write(std::chrono::milliseconds timeout) {
  // in_ is polled for room together with the open output ends; three slots are enough for in_ plus
  // at most two outputs.
  pollfd fds[3] = {{in_, POLLOUT, 0}};
  nfds_t n = 1;
  for (int fd : {out_, err_fd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return;
  for (nfds_t i = 1; i < n; ++i) {
    if (fds[i].revents != 0) {
      pump(std::chrono::milliseconds(0));
      return;
    }
  }
}

// Closing gives the child end of input; -1 makes later write_stdin calls do nothing and keeps the
// destructor from closing the descriptor again.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Polls the open read ends once and reads up to 64 KiB from each ready one. A hang-up makes read
// return 0, which closes that end and sets it to -1 for later calls. Returns false when no end is
// open or nothing came before the timeout.
bool Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  int* which[2];
  if (out_ >= 0) {
    fds[n] = {out_, POLLIN, 0};
    which[n++] = &out_;
  }
  if (err_fd_ >= 0) {
    fds[n] = {err_fd_, POLLIN, 0};
    which[n++] = &err_fd_;
  }
  if (n == 0) return false;
  int rc = ::poll(fds, n, static_cast<int>(timeout.count()));
  if (rc <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (which[i] == &out_ ? out_buf_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*which[i]);
      *which[i] = -1;
    }
  }
  return true;
}

// Counts buffered bytes plus what FIONREAD reports still in the pipe; with out_ closed or the
// ioctl failing, only the buffer counts.
size_t Child::unread_output() const {
  int waiting = 0;
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &waiting) != 0) return out_buf_.size();
  return out_buf_.size() + static_cast<size_t>(waiting);
}

// A line already in out_buf_ is returned even after the deadline or end of stream. A last fragment
// with no LF is never returned here and stays for read_rest: the buffer "a\nb" gives "a" and keeps
// "b".
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (true) {
    auto lf = out_buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = out_buf_.substr(0, lf);
      out_buf_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= end) return std::nullopt;
    pump(std::chrono::milliseconds(ms_left(end)));
  }
}

// With a zero timeout nothing more is read, and only what is already buffered is returned.
std::string Child::read_rest(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while ((out_ >= 0 || err_fd_ >= 0) && Clock::now() < end) {
    pump(std::chrono::milliseconds(ms_left(end)));
  }
  std::string rest = std::move(out_buf_);
  out_buf_.clear();
  return rest;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// waitpid with WNOHANG returns 0 while the child runs; once it returns the pid, the status is kept
// and later calls do not wait again.
bool Child::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return !status_;
}

std::optional<int> Child::term_signal() const {
  if (status_ && WIFSIGNALED(*status_)) return WTERMSIG(*status_);
  return std::nullopt;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= end) return std::nullopt;
    // Reading in slices of at most 20 ms keeps the child from stalling on a full pipe; when
    // nothing was read, the 5 ms sleep keeps the loop from spinning.
    if (!pump(std::chrono::milliseconds(std::min(ms_left(end), 20)))) {
      ::usleep(5000);
    }
  }
  // Collect what is still in the pipes (bounded: the writer is gone, but a
  // grandchild may hold the pipe open).
  const auto drain_end = Clock::now() + std::chrono::milliseconds(500);
  while ((out_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_end) {
    pump(std::chrono::milliseconds(ms_left(drain_end)));
  }
  return decode(*status_);
}

// After a timeout the child gets SIGKILL and up to 5 s more to be reaped, but the result still
// reports timed_out with code -1.
RunResult Child::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  RunResult result;
  const auto code = wait(timeout);
  if (!code) {
    signal(SIGKILL);
    wait(5s);
  }
  result.timed_out = !code;
  result.code = code.value_or(-1);
  result.out = read_rest(std::chrono::milliseconds(0));
  result.err = err_;
  return result;
}

RunResult run(const std::string& exe, const std::vector<std::string>& args, const ChildEnv& env,
              const std::string& stdin_text, std::chrono::milliseconds timeout,
              const std::filesystem::path& cwd) {
  Child child(exe, args, env, cwd);
  child.write_stdin(stdin_text);
  return child.finish(timeout);
}

// The forked child exits at once and is reaped, so the returned pid names no living process.
pid_t reaped_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

}  // namespace vesk::test
