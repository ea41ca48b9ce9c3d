#include "common/win_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.hpp"

extern char** environ;

namespace vesk::win_spawn {
namespace {

using Fd = fd::UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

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

  // Child side: stdin from /dev/null, stdout and stderr into the pipes,
  // nothing else open, signals back at their defaults and unblocked.
  int prepare(int out_w, int err_w, const std::optional<fs::path>& cwd) {
    int rc = 0;
    if ((rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, out_w, 1)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, err_w, 2)) != 0) return rc;
    return prepare_inherit_stdio(cwd);
  }

  // Child side: stdin from the pipe, outputs into the pipes, and a process
  // group of its own, so that a stop reaches whatever the child started.
  int prepare_with_input(int in_r, int out_w, int err_w, const std::optional<fs::path>& cwd) {
    int rc = 0;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, in_r, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, out_w, 1)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, err_w, 2)) != 0) return rc;
    if ((rc = prepare_inherit_stdio(cwd)) != 0) return rc;
    if ((rc = posix_spawnattr_setpgroup(&attr_, 0)) != 0) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  // Child side: the caller's three standard streams and nothing else open,
  // signals back at their defaults and unblocked.
  int prepare_inherit_stdio(const std::optional<fs::path>& cwd) {
    int rc = 0;
    if (cwd && (rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return rc;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if ((rc = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until each reaches its end. A read error ends that pipe.
void drain(Fd out_r, Fd err_r, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  Fd* owners[2] = {&out_r, &err_r};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the descriptors close; a child still writing gets EPIPE
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      owners[i]->reset();
      fds[i].fd = -1;
      --open;
    }
  }
}

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<int32_t>(WEXITSTATUS(status));
  return -1;  // ended by a signal: never read as success or as a handoff
}

Result<int32_t> wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return step_error("waitpid", errno);
  }
  return exit_code_of(status);
}

// One bounded run: the child, its three pipes, and where the stop stands.
class BoundedRun {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedRun(pid_t pid, Fd in_w, Fd out_r, Fd err_r, std::string_view input, const Limits& limits)
      : pid_(pid), input_(input), limits_(limits), start_(Clock::now()) {
    fds_[0] = std::move(in_w);
    fds_[1] = std::move(out_r);
    fds_[2] = std::move(err_r);
    if (input_.empty()) fds_[0].reset();  // EOF at once
    if (fds_[0].valid()) ::fcntl(fds_[0].get(), F_SETFL, ::fcntl(fds_[0].get(), F_GETFL) | O_NONBLOCK);
  }

  CapturedOutput run() {
    while (!reaped_ || ((fds_[1].valid() || fds_[2].valid()) && Clock::now() < linger_end_)) {
      pump(slice());
      reap();
      enforce_limits();
    }
    return std::move(result_);
  }

 private:
  // Waits are short: the child's exit must be noticed even while a
  // grandchild still holds the pipes.
  int slice() const { return fds_[1].valid() || fds_[2].valid() ? 100 : 20; }

  void pump(int timeout_ms) {
    pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = {fds_[i].valid() ? fds_[i].get() : -1, static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    if (::poll(p, 3, timeout_ms) <= 0) return;
    if (p[0].revents != 0) write_input();
    std::string* sinks[3] = {nullptr, &result_.stdout, &result_.stderr};
    char buf[65536];
    for (int i = 1; i < 3; ++i) {
      if (p[i].revents == 0 || !fds_[i].valid()) continue;
      const ssize_t n = ::read(fds_[i].get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds_[i].reset();
      }
    }
  }

  void write_input() {
    while (written_ < input_.size()) {
      const ssize_t n = ::write(fds_[0].get(), input_.data() + written_, input_.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      break;  // the child closed its input (EPIPE): the rest is not wanted
    }
    fds_[0].reset();
  }

  void reap() {
    if (reaped_) return;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return;
    reaped_ = true;
    result_.exit_code = r == pid_ ? exit_code_of(status) : -1;
    fds_[0].reset();
    linger_end_ = Clock::now() + limits_.linger;
  }

  // Signals go to the group only while the leader is unreaped: until then its
  // pid, and so the group id, cannot have been reused.
  void enforce_limits() {
    if (reaped_) return;
    const auto now = Clock::now();
    if (!term_sent_ && now - start_ >= limits_.timeout) {
      term_sent_ = true;
      result_.timed_out = true;
      ::kill(-pid_, SIGTERM);
      kill_at_ = now + limits_.kill_grace;
    } else if (term_sent_ && !kill_sent_ && now >= kill_at_) {
      kill_sent_ = true;
      ::kill(-pid_, SIGKILL);
    }
  }

  pid_t pid_;
  Fd fds_[3];
  std::string_view input_;
  size_t written_ = 0;
  Limits limits_;
  Clock::time_point start_;
  Clock::time_point kill_at_{};
  Clock::time_point linger_end_{};
  bool reaped_ = false;
  bool term_sent_ = false;
  bool kill_sent_ = false;
  CapturedOutput result_;
};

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

// Runs in the grandchild, after fork: async-signal-safe calls only.
[[noreturn]] void exec_grandchild(int report_fd, const char* exe, char** argv, char** envp, const char* cwd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    send_report(report_fd, 'E', 'n', errno);
    ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    send_report(report_fd, 'E', 'c', errno);
    ::_exit(127);
  }
  close_others_on_exec();
  ::execve(exe, argv, envp);
  send_report(report_fd, 'E', 'x', errno);
  ::_exit(127);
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
  auto out_pipe = make_pipe("pipe2 (stdout)");
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = make_pipe("pipe2 (stderr)");
  if (!err_pipe) return err_pipe.error();
  auto& [out_r, out_w] = *out_pipe;
  auto& [err_r, err_w] = *err_pipe;

  SpawnSetup setup;
  if (const int rc = setup.prepare(out_w.get(), err_w.get(), cmd.cwd); rc != 0) {
    return step_error("posix_spawn setup", rc);
  }
  auto pid = launch(cmd, setup);
  if (!pid) return pid.error();
  // Only the child holds the write ends now, so each pipe ends with it.
  out_w.reset();
  err_w.reset();

  CapturedOutput result;
  drain(std::move(out_r), std::move(err_r), result.stdout, result.stderr);
  auto code = wait_exit_code(*pid);
  if (!code) return code.error();
  result.exit_code = *code;
  return result;
}

Result<CapturedOutput> run_bounded(const Command& cmd, std::string_view input, const Limits& limits) {
  auto in_pipe = make_pipe("pipe2 (stdin)");
  if (!in_pipe) return in_pipe.error();
  auto out_pipe = make_pipe("pipe2 (stdout)");
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = make_pipe("pipe2 (stderr)");
  if (!err_pipe) return err_pipe.error();
  auto& [in_r, in_w] = *in_pipe;
  auto& [out_r, out_w] = *out_pipe;
  auto& [err_r, err_w] = *err_pipe;

  SpawnSetup setup;
  if (const int rc = setup.prepare_with_input(in_r.get(), out_w.get(), err_w.get(), cmd.cwd); rc != 0) {
    return step_error("posix_spawn setup", rc);
  }
  auto pid = launch(cmd, setup);
  if (!pid) return pid.error();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  return BoundedRun(*pid, std::move(in_w), std::move(out_r), std::move(err_r), input, limits).run();
}

Result<pid_t> spawn_inherit_stdio(const Command& cmd) {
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
  const auto exe = resolve_exe(exe_for(cmd));
  if (!exe) return step_error("execve", ENOENT);
  auto status = make_pipe("pipe2 (status)");
  if (!status) return status.error();
  auto& [status_r, status_w] = *status;
  CStrings argv = make_argv(cmd);
  auto envp = make_envp(cmd.env);
  char** child_env = envp ? envp->data() : environ;
  const std::string cwd = cmd.cwd ? cmd.cwd->native() : std::string();
  const char* cwd_c = cmd.cwd ? cwd.c_str() : nullptr;
  char** argv_c = argv.data();

  const pid_t middle = ::fork();
  if (middle < 0) return step_error("fork", errno);
  if (middle == 0) {
    status_r.release();  // close-on-exec; never closed here, the process only _exits
    if (::setsid() < 0) {
      send_report(status_w.get(), 'E', 's', errno);
      ::_exit(1);
    }
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      send_report(status_w.get(), 'E', 'f', errno);
      ::_exit(1);
    }
    if (grandchild == 0) exec_grandchild(status_w.get(), exe->c_str(), argv_c, child_env, cwd_c);
    send_report(status_w.get(), 'P', 0, grandchild);
    ::_exit(0);
  }

  status_w.reset();
  std::optional<uint32_t> pid;
  std::optional<Error> failure;
  Report r{};
  for (;;) {
    const ssize_t n = ::read(status_r.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'P') {
      pid = static_cast<uint32_t>(r.value);
    } else if (!failure) {
      failure = step_error(step_name(r.step), r.value);
    }
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (failure) return *failure;
  if (!pid) return Error("fork (detach) failed: no process id reported", ErrorKind::Io);
  return *pid;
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

}  // namespace vesk::win_spawn
