#include "common/subprocess.hpp"

#include "common/posix_error.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/fd.hpp"

extern char** environ;

namespace vesk::subprocess {
namespace {

using Fd = fd::UniqueFd;


Error step_error(const char* step, int err) {
  return Error(fmt::format("{} failed: {}", step, errno_text(err)), ErrorKind::Io);
}

// A close-on-exec pipe whose ends both lie above the standard descriptors:
// when the caller runs with 0-2 closed, a pipe end could otherwise land on one
// of them and be overwritten, or keep its close-on-exec flag, when the child
// sets up its standard streams.
Result<std::pair<Fd, Fd>> make_pipe(const char* step) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return step_error(step, errno);
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return step_error(step, errno);
    end = Fd(moved);
  }
  return std::make_pair(std::move(ends[0]), std::move(ends[1]));
}

// Owned C strings for argv and envp, built before any fork so that the child
// does no allocation.
class CStrings {
 public:
  void add(std::string s) { store_.push_back(std::move(s)); }
  char** data() {
    ptrs_.clear();
    for (auto& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

CStrings make_argv(const Command& cmd) {
  CStrings argv;
  argv.add(cmd.exe.native());
  for (const auto& a : cmd.args) argv.add(a);
  return argv;
}

// envp for the child: nullptr means the caller's own environment.
std::optional<CStrings> make_envp(const EnvList& env) {
  if (env.empty()) return std::nullopt;
  CStrings envp;
  for (const auto& [name, value] : env) envp.add(name + "=" + value);
  return envp;
}

bool has_slash(const fs::path& p) { return p.native().find('/') != std::string::npos; }

// The file that execvp would run: exe itself when it names a path, else the
// first executable regular file of that name along the caller's PATH.
std::optional<fs::path> resolve_exe(const fs::path& exe) {
  if (exe.empty()) return std::nullopt;
  if (has_slash(exe)) return exe;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end == start ? "." : dirs.substr(start, end - start);
    const fs::path candidate = fs::path(dir) / exe;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A relative exe path is meant relative to our working directory, not the
// child's.
fs::path exe_for(const Command& cmd) {
  if (cmd.cwd && has_slash(cmd.exe) && cmd.exe.is_relative()) return fs::absolute(cmd.exe);
  return cmd.exe;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Child side: stdin from the given pipe end (or /dev/null when it is -1),
  // stdout and stderr into the pipes, nothing else open, signals back at
  // their defaults and unblocked; `own_group` makes it lead a process group.
  int prepare(int in_r, int out_w, int err_w, const std::optional<fs::path>& cwd, bool own_group) {
    int rc = in_r >= 0 ? posix_spawn_file_actions_adddup2(&actions_, in_r, 0)
                       : posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, out_w, 1)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, err_w, 2)) != 0) return rc;
    return prepare_inherit_stdio(cwd, own_group);
  }

  // Child side: the caller's three standard streams and nothing else open,
  // signals back at their defaults and unblocked.
  int prepare_inherit_stdio(const std::optional<fs::path>& cwd, bool own_group = false) {
    int rc = 0;
    if (cwd && (rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return rc;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if ((rc = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      if ((rc = posix_spawnattr_setpgroup(&attr_, 0)) != 0) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

using Clock = std::chrono::steady_clock;

// SIGPIPE held back in this thread while we write to a child that may have
// gone; one that our write raised is taken off again, so a caller that does
// not ignore SIGPIPE is not ended by it.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (!was_pending_) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// The caller's ends of a captured child's pipes; `in` is empty when the child
// reads /dev/null.
struct Streams {
  Fd in;
  Fd out;
  Fd err;
};

// Feeds `input` to the child and reads both output pipes until each reaches
// its end. A read or write error ends that pipe.
//
// With a deadline the child leads its own process group and is watched as
// well as its pipes: once it has exited, the pipes are read for at most
// LINGER more, so a grandchild that keeps them open cannot hold the caller.
// Past the deadline the group gets SIGTERM, and SIGKILL KILL_GRACE later.
// Signals go to the group only while the child is unreaped: until then its
// pid, and so the group id, cannot have been reused.
//
// The child's exit wakes the wait through a pidfd, so the caller learns of it
// at once and sleeps between events however long the child runs. A kernel
// without pidfds gets a look every POLL_FALLBACK_MS instead. A readable stop
// descriptor brings the deadline to now.
class Drain {
 public:
  Drain(Streams s, std::string_view input, pid_t pid, std::optional<Clock::time_point> deadline, int stop_fd,
        std::optional<size_t> limit)
      : s_(std::move(s)),
        input_(input),
        pid_(pid),
        deadline_(deadline),
        stop_fd_(deadline ? stop_fd : -1),
        limit_(limit) {
    if (s_.in) {
      hold_.emplace();
      ::fcntl(s_.in.get(), F_SETFL, ::fcntl(s_.in.get(), F_GETFL) | O_NONBLOCK);
      if (input_.empty()) s_.in.reset();
    }
    // Unreaped, the child keeps its pid: the pidfd cannot name another process.
    if (deadline_) exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }

  // Fills the outputs; the child's wait status once it was reaped here.
  std::optional<int> run(CapturedOutput& got) {
    std::string& out = got.stdout;
    std::string& err = got.stderr;
    bool& timed_out = got.timed_out;
    bool& stopped = got.stopped;
    bool& cut = got.output_cut;
    pollfd fds[5] = {{s_.out.get(), POLLIN, 0},
                     {s_.err.get(), POLLIN, 0},
                     {s_.in.get(), POLLOUT, 0},
                     {exit_fd_.get(), POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    Fd* owners[3] = {&s_.out, &s_.err, &s_.in};
    auto close_at = [&](int i) {
      owners[i]->reset();
      fds[i].fd = -1;
    };
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (deadline_) {
        reap();
        if (status_) {
          if (fds[2].fd >= 0) close_at(2);
          fds[3].fd = -1;  // readable for good once the child has exited
          if (Clock::now() >= linger_end_) break;
        } else {
          enforce_deadline(timed_out);
        }
      }
      if (::poll(fds, 5, wait_ms()) < 0) {
        if (errno == EINTR) continue;
        break;  // the descriptors close; a child still writing gets EPIPE
      }
      if (fds[4].fd >= 0 && fds[4].revents != 0) {
        fds[4].fd = -1;
        stop_now(stopped);
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          keep(*sinks[i], std::string_view(buf, static_cast<size_t>(n)), cut);
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        close_at(i);
      }
      if (fds[2].fd >= 0 && fds[2].revents != 0) {
        const ssize_t n = ::write(fds[2].fd, input_.data() + fed_, input_.size() - fed_);
        if (n > 0) fed_ += static_cast<size_t>(n);
        const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
        if (fed_ == input_.size() || (n <= 0 && !retry)) close_at(2);
      }
    }
    // Pipes closed while the child lives on: it still gets its time. The
    // pipes close as the child exits, a moment before it can be reaped.
    while (deadline_ && !status_) {
      reap();
      if (status_) break;
      enforce_deadline(timed_out);
      pollfd waits[2] = {{exit_fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      ::poll(waits, 2, exit_fd_ ? wait_ms() : POST_PIPE_FALLBACK_MS);
      if (waits[1].fd >= 0 && waits[1].revents != 0) stop_now(stopped);
    }
    return status_;
  }

 private:
  static constexpr int POLL_FALLBACK_MS = 100;
  static constexpr int POST_PIPE_FALLBACK_MS = 20;

  // How long one wait may last: until the next step of the time limit is due
  // (the deadline, the SIGKILL, the end of the linger), or for ever without a
  // limit. Without a pidfd the child's exit is looked for at least every
  // POLL_FALLBACK_MS.
  int wait_ms() const {
    if (!deadline_) return -1;
    std::optional<Clock::time_point> due;
    if (status_) {
      due = linger_end_;
    } else if (!term_sent_) {
      due = *deadline_;
    } else if (!kill_sent_) {
      due = kill_at_;
    }
    int64_t ms = std::numeric_limits<int>::max();
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      ms = std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max());
    }
    if (!exit_fd_ && !status_) ms = std::min<int64_t>(ms, POLL_FALLBACK_MS);
    return static_cast<int>(ms);
  }

  void keep(std::string& sink, std::string_view data, bool& cut) const {
    const size_t room = limit_ ? *limit_ - std::min(*limit_, sink.size()) : data.size();
    if (data.size() > room) cut = true;
    sink.append(data.substr(0, room));
  }

  void reap() {
    if (status_) return;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      linger_end_ = Clock::now() + LINGER;
    } else if (r < 0 && errno != EINTR) {
      status_ = -1;  // not ours to wait for (ECHILD): nothing left to watch
      linger_end_ = Clock::now();
    }
  }

  // The stop descriptor fired: the time limit ends now. It stays readable for
  // good, so it is not watched again.
  void stop_now(bool& stopped) {
    stop_fd_ = -1;
    if (status_ || term_sent_) return;
    stopped = stopping_ = true;
    deadline_ = Clock::now();
  }

  void enforce_deadline(bool& timed_out) {
    const auto now = Clock::now();
    if (!term_sent_ && now >= *deadline_) {
      term_sent_ = true;
      timed_out = !stopping_;
      ::kill(-pid_, SIGTERM);
      kill_at_ = now + KILL_GRACE;
    } else if (term_sent_ && !kill_sent_ && now >= kill_at_) {
      kill_sent_ = true;
      ::kill(-pid_, SIGKILL);
    }
  }

  Streams s_;
  std::string_view input_;
  pid_t pid_;
  std::optional<Clock::time_point> deadline_;
  int stop_fd_;
  std::optional<size_t> limit_;
  std::optional<SigpipeHold> hold_;
  Fd exit_fd_;  // the child's pidfd; empty without a limit or without pidfds
  size_t fed_ = 0;
  std::optional<int> status_;
  Clock::time_point linger_end_{};
  Clock::time_point kill_at_{};
  bool term_sent_ = false;
  bool kill_sent_ = false;
  bool stopping_ = false;
};

int32_t exit_code_of(int status) {
  if (status >= 0 && WIFEXITED(status)) return static_cast<int32_t>(WEXITSTATUS(status));
  return -1;  // ended by a signal: never read as success or as a handoff
}

Result<int32_t> wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return step_error("waitpid", errno);
  }
  return exit_code_of(status);
}

// ---- detached start ----

// What the two forked processes tell the caller through the status pipe.
struct Report {
  char kind;  // 'P': grandchild pid; 'E': a step failed
  char step;
  int32_t value;  // the pid, or the errno
};

void send_report(int fd, char kind, char step, int32_t value) {
  const Report r{kind, step, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

const char* step_name(char step) {
  switch (step) {
    case 's': return "setsid";
    case 'f': return "fork (detach)";
    case 'n': return "open /dev/null";
    case 'c': return "chdir";
    case 'd': return "prctl (PR_SET_PDEATHSIG)";
    default: return "execve";
  }
}

// Marks every descriptor above 2 close-on-exec; the status pipe already is.
void close_others_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit lim{};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < top) {
    top = lim.rlim_cur;
  }
  for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in a forked child: every signal back at its default, none blocked.
void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What a forked child execs, built before the fork so that the child does no
// allocation, and the pipe on which it reports a failed step.
struct ExecPlan {
  fs::path exe;  // resolved along PATH
  CStrings argv;
  std::optional<CStrings> envp;
  std::optional<std::string> cwd;
  Fd report_r;
  Fd report_w;
};

// The plan's raw pointers, taken in the parent.
struct ExecArgs {
  const char* exe;
  char** argv;
  char** envp;
  const char* cwd;  // nullptr: stay
};

Result<ExecPlan> plan_exec(const Command& cmd) {
  auto exe = resolve_exe(exe_for(cmd));
  if (!exe) return step_error("execve", ENOENT);
  auto report = make_pipe("pipe2 (status)");
  if (!report) return report.error();
  std::optional<std::string> cwd;
  if (cmd.cwd) cwd = cmd.cwd->native();
  return ExecPlan{std::move(*exe),       make_argv(cmd),
                  make_envp(cmd.env),    std::move(cwd),
                  std::move(report->first), std::move(report->second)};
}

ExecArgs raw_args(ExecPlan& plan) {
  return ExecArgs{plan.exe.c_str(), plan.argv.data(), plan.envp ? plan.envp->data() : environ,
                  plan.cwd ? plan.cwd->c_str() : nullptr};
}

// Runs in a forked child: changes directory (when asked), leaves only 0-2
// open across the exec and runs the file; failures go to the report pipe.
[[noreturn]] void exec_child(int report_fd, const ExecArgs& a) {
  if (a.cwd != nullptr && ::chdir(a.cwd) != 0) {
    send_report(report_fd, 'E', 'c', errno);
    ::_exit(127);
  }
  close_others_on_exec();
  ::execve(a.exe, a.argv, a.envp);
  send_report(report_fd, 'E', 'x', errno);
  ::_exit(127);
}

// Runs in the grandchild, after fork: async-signal-safe calls only.
[[noreturn]] void exec_grandchild(int report_fd, const ExecArgs& a) {
  default_signals();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    send_report(report_fd, 'E', 'n', errno);
    ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  exec_child(report_fd, a);
}

// Runs in the child, after fork: async-signal-safe calls only. The death
// signal is armed before the parent is checked, so a parent that died in
// between is seen (we were reparented) rather than missed.
[[noreturn]] void exec_bound_child(int report_fd, pid_t parent, const ExecArgs& a) {
  default_signals();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    send_report(report_fd, 'E', 'd', errno);
    ::_exit(127);
  }
  if (::getppid() != parent) ::_exit(128 + SIGTERM);
  exec_child(report_fd, a);
}

// The standard streams and group of a captured child, set up in the forked
// child before its exec.
struct CapturedStreams {
  int in_r;  // -1: /dev/null
  int out_w;
  int err_w;
  bool own_group;
};

// Runs in the forked child of a captured run bound to its parent:
// async-signal-safe calls only.
[[noreturn]] void exec_bound_captured(int report_fd, pid_t parent, const CapturedStreams& io, const ExecArgs& a) {
  default_signals();
  if (io.own_group) ::setpgid(0, 0);
  const int in = io.in_r >= 0 ? io.in_r : ::open("/dev/null", O_RDONLY);
  if (in < 0) {
    send_report(report_fd, 'E', 'n', errno);
    ::_exit(127);
  }
  ::dup2(in, 0);
  ::dup2(io.out_w, 1);
  ::dup2(io.err_w, 2);
  exec_bound_child(report_fd, parent, a);
}

// What the forked processes reported, read until the pipe closes (at the
// exec, or at their end): a pid, and the first failed step.
struct Reports {
  std::optional<uint32_t> pid;
  std::optional<Error> failure;
};

Reports read_reports(int status_r) {
  Reports got;
  Report r{};
  for (;;) {
    const ssize_t n = ::read(status_r, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'P') {
      got.pid = static_cast<uint32_t>(r.value);
    } else if (!got.failure) {
      got.failure = step_error(step_name(r.step), r.value);
    }
  }
  return got;
}

// Forks a child bound to this thread's life (see Command::end_with_parent):
// with the caller's standard streams, or, for a captured run, with its pipes.
Result<pid_t> launch_bound(const Command& cmd, const CapturedStreams* captured = nullptr) {
  auto plan = plan_exec(cmd);
  if (!plan) return plan.error();
  const ExecArgs args = raw_args(*plan);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return step_error("fork", errno);
  if (pid == 0) {
    if (captured != nullptr) exec_bound_captured(plan->report_w.get(), parent, *captured, args);
    exec_bound_child(plan->report_w.get(), parent, args);
  }
  // Set on both sides, so that the group exists before either goes on.
  if (captured != nullptr && captured->own_group) ::setpgid(pid, pid);
  plan->report_w.reset();
  if (auto failure = read_reports(plan->report_r.get()).failure) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return *failure;
  }
  return pid;
}

// Starts the command with the prepared child set-up; a bare name is looked
// up along PATH.
Result<pid_t> launch(const Command& cmd, const SpawnSetup& setup) {
  const fs::path exe = exe_for(cmd);
  CStrings argv = make_argv(cmd);
  auto envp = make_envp(cmd.env);
  char** child_env = envp ? envp->data() : environ;
  pid_t pid = 0;
  const int rc = has_slash(exe)
                     ? ::posix_spawn(&pid, exe.c_str(), setup.actions(), setup.attr(), argv.data(), child_env)
                     : ::posix_spawnp(&pid, exe.c_str(), setup.actions(), setup.attr(), argv.data(), child_env);
  if (rc != 0) return step_error("posix_spawn", rc);
  return pid;
}

}  // namespace

Result<CapturedOutput> run_captured(const Command& cmd) {
  std::optional<std::pair<Fd, Fd>> in_pipe;
  if (cmd.input) {
    auto made = make_pipe("pipe2 (stdin)");
    if (!made) return made.error();
    in_pipe = std::move(*made);
  }
  auto out_pipe = make_pipe("pipe2 (stdout)");
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = make_pipe("pipe2 (stderr)");
  if (!err_pipe) return err_pipe.error();
  auto& [out_r, out_w] = *out_pipe;
  auto& [err_r, err_w] = *err_pipe;

  const bool limited = cmd.time_limit.has_value();
  SpawnSetup setup;
  const int in_r = in_pipe ? in_pipe->first.get() : -1;
  if (const int rc = setup.prepare(in_r, out_w.get(), err_w.get(), cmd.cwd, limited); rc != 0) {
    return step_error("posix_spawn setup", rc);
  }
  const auto started = Clock::now();
  const CapturedStreams streams{in_r, out_w.get(), err_w.get(), limited};
  auto pid = cmd.end_with_parent ? launch_bound(cmd, &streams) : launch(cmd, setup);
  if (!pid) return pid.error();
  // Only the child holds its ends now, so each pipe ends with it.
  out_w.reset();
  err_w.reset();
  Fd in_w;
  if (in_pipe) {
    in_pipe->first.reset();
    in_w = std::move(in_pipe->second);
  }

  CapturedOutput result;
  std::optional<Clock::time_point> deadline;
  if (limited) deadline = started + *cmd.time_limit;
  const std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  Drain drain(Streams{std::move(in_w), std::move(out_r), std::move(err_r)}, input, *pid, deadline, cmd.stop_fd,
              cmd.output_limit);
  if (auto status = drain.run(result)) {
    result.exit_code = exit_code_of(*status);
    return result;
  }
  auto code = wait_exit_code(*pid);
  if (!code) return code.error();
  result.exit_code = *code;
  return result;
}

Result<pid_t> spawn_inherit_stdio(const Command& cmd) {
  if (cmd.end_with_parent) return launch_bound(cmd);
  SpawnSetup setup;
  if (const int rc = setup.prepare_inherit_stdio(cmd.cwd); rc != 0) return step_error("posix_spawn setup", rc);
  return launch(cmd, setup);
}

EnvList env_with_overrides(const EnvList& overrides) {
  EnvList env;
  for (auto& entry : current_env()) {
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return o.first == entry.first; });
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvList& env) {
  return run_captured(Command{exe, args, env, std::nullopt});
}

Result<uint32_t> spawn_detached(const Command& cmd) {
  auto plan = plan_exec(cmd);
  if (!plan) return plan.error();
  const ExecArgs args = raw_args(*plan);

  const pid_t middle = ::fork();
  if (middle < 0) return step_error("fork", errno);
  if (middle == 0) {
    plan->report_r.release();  // close-on-exec; never closed here, the process only _exits
    if (::setsid() < 0) {
      send_report(plan->report_w.get(), 'E', 's', errno);
      ::_exit(1);
    }
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      send_report(plan->report_w.get(), 'E', 'f', errno);
      ::_exit(1);
    }
    if (grandchild == 0) exec_grandchild(plan->report_w.get(), args);
    send_report(plan->report_w.get(), 'P', 0, grandchild);
    ::_exit(0);
  }

  plan->report_w.reset();
  auto got = read_reports(plan->report_r.get());
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got.failure) return *got.failure;
  if (!got.pid) return Error("fork (detach) failed: no process id reported", ErrorKind::Io);
  return *got.pid;
}

Result<uint32_t> spawn_detached_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                           const EnvList& env) {
  return spawn_detached(Command{exe, args, env, std::nullopt});
}

Command& no_window(Command& cmd) { return cmd; }

fs::path self_exe() {
  std::error_code ec;
  auto resolved = fs::read_symlink(kSelfExeLink, ec);
  return ec ? fs::path(kSelfExeLink) : resolved;
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

EnvList current_env() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

EnvList env_with(const std::string& name, const std::string& value) {
  EnvList env;
  for (auto& pair : current_env()) {
    if (!env_key_eq(pair.first, name)) env.push_back(std::move(pair));
  }
  env.emplace_back(name, value);
  return env;
}

}  // namespace vesk::subprocess
