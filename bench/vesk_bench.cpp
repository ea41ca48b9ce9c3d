// Measures the message road of the real `vesk` executable: start-up floor,
// TCP delivery to a stream poll, the spool road, a concurrent burst, an idle
// poll, how a large spool changes idle and send costs, the hooks the agent CLI
// starts on every prompt and tool call, and the live agent's wrapper. Every
// figure is taken in the same run as the floor it is compared with. The last
// section reads home files as the tool's own code reads them (linked in), at
// 1 MiB and at each file's cap, for their time and memory.
//
// Usage: vesk_bench [--vesk PATH] [--quick] [--keep] [--only SECTION]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/types.hpp"
#include "live/wrapper/first_form.hpp"
#include "live/wrapper/pending.hpp"
#include "road/new_alarm_store.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---------------------------------------------------------------- options

struct Counts {
  int floor_runs;
  int tcp_sends;
  int spool_sends;
  int burst_senders;
  int burst_each;
  double idle_secs;
  double growth_idle_secs;
  int growth_sends;
  int growth_rows;
  int hook_runs;
  int wrapper_turns;
  double wrapper_idle_secs;
};

struct Options {
  std::string vesk;
  bool quick = false;
  bool keep = false;
  std::string only;  // empty: every section
  Counts counts{};
  bool wants(const std::string& section) const { return only.empty() || only == section; }
};

Counts full_counts() { return {200, 500, 500, 8, 250, 10.0, 6.0, 200, 100000, 200, 50, 10.0}; }
Counts quick_counts() { return {30, 50, 50, 8, 25, 2.0, 2.0, 30, 100000, 20, 5, 2.0}; }

// ---------------------------------------------------------------- files

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail_lines(const std::string& text, int n) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t pos = t.size();
  for (int i = 0; i < n; ++i) {
    if (pos == 0) return t;
    pos = t.rfind('\n', pos - 1);
    if (pos == std::string::npos) return t;
  }
  return t.substr(pos + 1);
}

// ---------------------------------------------------------------- environment

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The child environment: ours, without the variables that change how the tool
// behaves (the agent CLI's own included), plus ZNA_HOME pointing at the
// section's own temporary home and any `extra` variables.
class ChildEnv {
 public:
  explicit ChildEnv(const fs::path& home, const EnvVars& extra = {}) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("ZNA_") || kv.starts_with("VESK_") || kv.starts_with("CLAUDE_")) continue;
      bool replaced = false;
      for (auto& [k, v] : extra) replaced = replaced || kv.starts_with(k + "=");
      if (!replaced) strings_.emplace_back(kv);
    }
    strings_.push_back("ZNA_HOME=" + home.string());
    for (auto& [k, v] : extra) strings_.push_back(k + "=" + v);
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;
  char* const* envp() const { return const_cast<char* const*>(ptrs_.data()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// ---------------------------------------------------------------- children

struct SpawnIo {
  int stdin_fd = -1;         // -1: /dev/null
  int stdout_fd = -1;        // -1: /dev/null
  std::string stderr_path;   // empty: /dev/null; else appended to
  std::string cwd;           // empty: ours
};

pid_t spawn(const std::vector<std::string>& argv, const ChildEnv& env, const SpawnIo& io) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (io.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, io.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (io.stderr_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 2, io.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!io.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, io.cwd.c_str());

  // Children start clean: default signal dispositions, nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(fmt::format("posix_spawn {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Waits for the child to exit, at most `timeout`. A pidfd wakes us the moment
// the child ends, so the measured wall time is not rounded up by a sleep.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Fd guard(pidfd);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(200us);
    }
  }
}

// Ends a child by its own pid: a polite SIGTERM, then SIGKILL.
void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_exit(pid, 3000ms)) return;
  ::kill(pid, SIGKILL);
  wait_exit(pid, 3000ms);
}

// Runs a command to completion with `input` on its stdin; returns the wall
// time from just before the spawn until it has been reaped, and its exit code.
struct RunResult {
  double ms = 0;
  int exit_code = -1;
};

RunResult run_timed(const std::vector<std::string>& argv, const ChildEnv& env,
                    const std::optional<std::string>& input = std::nullopt,
                    const std::string& stderr_path = {}) {
  auto t0 = Clock::now();
  Pipe in;
  SpawnIo io;
  io.stderr_path = stderr_path;
  if (input) {
    in = make_pipe();
    // Small bodies fit the pipe buffer, so the write never blocks.
    if (::write(in.write.get(), input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      throw std::runtime_error("write to child stdin failed");
    in.write.reset();
    io.stdin_fd = in.read.get();
  }
  pid_t pid = spawn(argv, env, io);
  in.read.reset();
  auto code = wait_exit(pid, 15000ms);
  if (!code) {
    end_child(pid);
    return {ms_between(t0, Clock::now()), -1};
  }
  return {ms_between(t0, Clock::now()), *code};
}

// The same with standard input read from a file: a body larger than the
// pipe's buffer.
RunResult run_timed_from_file(const std::vector<std::string>& argv, const ChildEnv& env, const fs::path& input,
                              const std::string& stderr_path = {}) {
  auto t0 = Clock::now();
  Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("open " + input.string() + " failed");
  SpawnIo io;
  io.stderr_path = stderr_path;
  io.stdin_fd = in.get();
  pid_t pid = spawn(argv, env, io);
  auto code = wait_exit(pid, 15000ms);
  if (!code) {
    end_child(pid);
    return {ms_between(t0, Clock::now()), -1};
  }
  return {ms_between(t0, Clock::now()), *code};
}

// ---------------------------------------------------------------- line reader

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  // The next complete line (without LF), or none on timeout or end of stream.
  std::optional<std::string> next(Clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (left == 0) return std::nullopt;
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool eof() const { return eof_; }

 private:
  Fd fd_;
  std::string buf_;
  bool eof_ = false;
};

// The body of `<EVENT type="msg" from="...">body</EVENT>`; the line itself
// when it is no envelope.
std::string event_body(const std::string& line) {
  auto open_end = line.find('>');
  auto close = line.rfind("</EVENT>");
  if (!line.starts_with("<EVENT") || open_end == std::string::npos || close == std::string::npos ||
      close < open_end)
    return line;
  return line.substr(open_end + 1, close - open_end - 1);
}

// ---------------------------------------------------------------- the tool

class Home {
 public:
  Home(const fs::path& root, const std::string& name) : dir_(root / name), env_(dir_) {
    fs::create_directories(dir_);
  }
  const fs::path& dir() const { return dir_; }
  const ChildEnv& env() const { return env_; }
  fs::path spool_db(const std::string& id) const { return dir_ / "veskery" / id / "spool.db"; }
  fs::path log(const std::string& what) const { return dir_ / (what + ".stderr"); }

 private:
  fs::path dir_;
  ChildEnv env_;
};

class Tool {
 public:
  explicit Tool(std::string vesk) : vesk_(std::move(vesk)) {}
  const std::string& path() const { return vesk_; }

  void setup(const Home& h, const std::string& id) const {
    auto r = run_timed({vesk_, "setup", id}, h.env(), std::nullopt, h.log("setup"));
    if (r.exit_code != 0)
      throw std::runtime_error(fmt::format("vesk setup {} exited {}: {}", id, r.exit_code,
                                           tail_lines(read_text(h.log("setup")), 3)));
  }
  RunResult send(const Home& h, const std::string& target, const std::string& body) const {
    return run_timed({vesk_, "send", target, "bench"}, h.env(), body, h.log("send"));
  }
  double version_ms(const Home& h) const { return run_timed({vesk_, "--version"}, h.env()).ms; }

 private:
  std::string vesk_;
};

// A stream-mode `vesk poll` whose standard output we read line by line.
class StreamPoll {
 public:
  StreamPoll(const Tool& tool, const Home& home, const std::string& id) : home_(home), id_(id) {
    Pipe out = make_pipe();
    SpawnIo io;
    io.stdout_fd = out.write.get();
    io.stderr_path = home.log("poll-" + id).string();
    started_ = Clock::now();
    pid_ = spawn({tool.path(), "poll", id}, home.env(), io);
    out.write.reset();
    reader_.emplace(std::move(out.read));
  }
  StreamPoll(const StreamPoll&) = delete;
  StreamPoll& operator=(const StreamPoll&) = delete;
  ~StreamPoll() { stop(); }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  std::optional<std::string> next_line(Clock::time_point deadline) { return reader_->next(deadline); }

  // Reads lines until one carries `body`; lines before it are counted as stray.
  bool await_body(const std::string& body, Clock::time_point deadline) {
    while (auto line = next_line(deadline)) {
      if (event_body(*line) == body) return true;
      ++stray_;
    }
    return false;
  }
  int stray() const { return stray_; }

  void stop() {
    if (pid_ > 0) end_child(pid_);
    pid_ = -1;
  }
  std::string stderr_tail() const { return tail_lines(read_text(home_.log("poll-" + id_)), 5); }

  // Sends warm-up messages until one arrives, so the listener is bound and the
  // first measured message does not pay for the poll's start-up.
  void warm_up(const Tool& tool) {
    for (int i = 0; i < 3; ++i) {
      std::string body = fmt::format("warmup-{}", i);
      tool.send(home_, id_, body);
      if (!await_body(body, Clock::now() + 10s))
        throw std::runtime_error("poll printed no warm-up event within 10 s; poll stderr: " + stderr_tail());
    }
    stray_ = 0;
  }

 private:
  const Home& home_;
  std::string id_;
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<LineReader> reader_;
  int stray_ = 0;
};

// ---------------------------------------------------------------- /proc

struct ProcSample {
  double cpu_ticks_s = 0;    // utime+stime from /proc/<pid>/stat, seconds
  double cpu_exact_s = 0;    // on-CPU time from /proc/<pid>/schedstat, seconds
  long long voluntary = 0;   // voluntary context switches: the poll's wake-ups
  long long hwm_kib = 0;     // VmHWM
  Clock::time_point at;
};

ProcSample sample_proc(pid_t pid) {
  ProcSample s;
  s.at = Clock::now();
  fs::path base = fs::path("/proc") / std::to_string(pid);
  std::string stat = read_text(base / "stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) throw std::runtime_error("cannot read " + (base / "stat").string());
  std::istringstream fields(stat.substr(close_paren + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3, utime field 14, stime field 15.
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpu_ticks_s = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
  std::istringstream sched(read_text(base / "schedstat"));
  long long ns = 0;
  sched >> ns;
  s.cpu_exact_s = static_cast<double>(ns) / 1e9;
  std::istringstream status(read_text(base / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) s.hwm_kib = std::stoll(line.substr(6));
    if (line.starts_with("voluntary_ctxt_switches:")) s.voluntary = std::stoll(line.substr(24));
  }
  return s;
}

struct IdleFigures {
  double cpu_pct_ticks = 0;   // percent of one core, from stat
  double cpu_pct_exact = 0;   // percent of one core, from schedstat
  double cpu_ms_per_s = 0;    // exact CPU milliseconds per wall second
  double wakeups_per_s = 0;
  long long hwm_kib = 0;
};

IdleFigures idle_between(const ProcSample& a, const ProcSample& b) {
  double wall = std::chrono::duration<double>(b.at - a.at).count();
  IdleFigures r;
  r.cpu_pct_ticks = (b.cpu_ticks_s - a.cpu_ticks_s) / wall * 100.0;
  r.cpu_pct_exact = (b.cpu_exact_s - a.cpu_exact_s) / wall * 100.0;
  r.cpu_ms_per_s = (b.cpu_exact_s - a.cpu_exact_s) * 1000.0 / wall;
  r.wakeups_per_s = static_cast<double>(b.voluntary - a.voluntary) / wall;
  r.hwm_kib = b.hwm_kib;
  return r;
}

// Processes compared with each other are measured over the same seconds: an
// idle turn costs several times more on a quiet machine, whose CPUs must wake
// up for it, than on a busy one, so windows taken one after the other differ by
// more than what is compared.
std::vector<IdleFigures> measure_idle_together(const std::vector<pid_t>& pids, double secs) {
  std::vector<ProcSample> before;
  for (pid_t pid : pids) before.push_back(sample_proc(pid));
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  std::vector<IdleFigures> figures;
  for (size_t i = 0; i < pids.size(); ++i) figures.push_back(idle_between(before[i], sample_proc(pids[i])));
  return figures;
}

IdleFigures measure_idle(pid_t pid, double secs) { return measure_idle_together({pid}, secs).front(); }

// ---------------------------------------------------------------- SQLite

class Db {
 public:
  explicit Db(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("open " + p.string() + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(std::string(sql) + ": " + msg);
    }
  }
  long long scalar(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }
  // Delivered rows, as the tool leaves them after a poll has printed them.
  void insert_delivered(int count) {
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, 0, 1, 0)";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    long long now = static_cast<long long>(::time(nullptr));
    for (int i = 0; i < count; ++i) {
      std::string body = fmt::format("old message {} with a body of ordinary length for an agent note", i);
      sqlite3_bind_text(st, 1, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, now - 86400 + i / 10);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db_));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

 private:
  sqlite3* db_ = nullptr;
};

long long spool_rows_like(const Home& h, const std::string& id, const std::string& prefix) {
  if (!fs::exists(h.spool_db(id))) return 0;
  Db db(h.spool_db(id));
  return db.scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE body LIKE '{}%'", prefix).c_str());
}

// ---------------------------------------------------------------- stats

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---------------------------------------------------------------- report

struct Row {
  std::string figure;
  std::string value;
  std::string ratio;
  std::string target;
  std::string verdict;
};

class Report {
 public:
  void section(const std::string& title) { rows_.push_back({"## " + title, "", "", "", ""}); }
  void add(std::string figure, std::string value, std::string ratio = "", std::string target = "",
           std::optional<bool> pass = std::nullopt) {
    std::string verdict = pass ? (*pass ? "PASS" : "MISS") : "";
    if (pass && !*pass) ++misses_;
    rows_.push_back({std::move(figure), std::move(value), std::move(ratio), std::move(target), verdict});
  }
  void error(const std::string& what, const std::string& msg) {
    ++errors_;
    rows_.push_back({what, "ERROR", "", msg, "MISS"});
  }
  void note(const std::string& text) { notes_.push_back(text); }
  void print() const {
    size_t w[4] = {6, 5, 5, 6};
    for (auto& r : rows_) {
      if (r.figure.starts_with("## ")) {
        w[0] = std::max(w[0], r.figure.size() + 1);
        continue;
      }
      w[0] = std::max(w[0], r.figure.size());
      w[1] = std::max(w[1], r.value.size());
      w[2] = std::max(w[2], r.ratio.size());
      w[3] = std::max(w[3], r.target.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e) {
      fmt::print("| {:<{}} | {:>{}} | {:>{}} | {:<{}} | {:<7} |\n", a, w[0], b, w[1], c, w[2], d, w[3], e);
    };
    line("figure", "value", "ratio", "target", "verdict");
    fmt::print("|{}|{}|{}|{}|{}|\n", std::string(w[0] + 2, '-'), std::string(w[1] + 2, '-'),
               std::string(w[2] + 2, '-'), std::string(w[3] + 2, '-'), std::string(9, '-'));
    for (auto& r : rows_) {
      if (r.figure.starts_with("## "))
        line("**" + r.figure.substr(3) + "**", "", "", "", "");
      else
        line(r.figure, r.value, r.ratio, r.target, r.verdict);
    }
    for (auto& n : notes_) fmt::print("note: {}\n", n);
    fmt::print("targets missed: {}, sections failed: {}\n", misses_, errors_);
  }
  int errors() const { return errors_; }

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
  int misses_ = 0;
  int errors_ = 0;
};

std::string ms(double v) { return fmt::format("{:.2f} ms", v); }
std::string ratio(double v) { return fmt::format("{:.2f}x", v); }

void progress(const std::string& what) {
  std::fputs(("bench: " + what + "\n").c_str(), stderr);
}

// ---------------------------------------------------------------- sections

struct Floor {
  double true_ms = NAN;
  double version_ms = NAN;
};

// 1. Starting and finishing a process at all, and the tool's own start-up.
Floor measure_floor(const Options& o, const Tool& tool, const fs::path& root, Report& rep) {
  progress("floor");
  Home h(root, "floor");
  std::vector<double> t, v;
  int failures = 0;
  for (int i = 0; i < 5; ++i) {  // page cache and dynamic loader warm
    run_timed({"/bin/true"}, h.env());
    run_timed({tool.path(), "--version"}, h.env());
  }
  for (int i = 0; i < o.counts.floor_runs; ++i) {
    t.push_back(run_timed({"/bin/true"}, h.env()).ms);
    auto r = run_timed({tool.path(), "--version"}, h.env());
    if (r.exit_code != 0) ++failures;
    v.push_back(r.ms);
  }
  Floor f{median(t), median(v)};
  rep.section(fmt::format("1. floor ({} runs each, interleaved)", o.counts.floor_runs));
  rep.add("/bin/true median", ms(f.true_ms), "1.00x true");
  rep.add("/bin/true p99", ms(percentile(t, 99)), ratio(percentile(t, 99) / f.true_ms) + " true");
  rep.add("vesk --version median", ms(f.version_ms), ratio(f.version_ms / f.true_ms) + " true");
  rep.add("vesk --version p99", ms(percentile(v, 99)), ratio(percentile(v, 99) / f.version_ms) + " ver");
  if (failures) rep.note(fmt::format("vesk --version failed {} times", failures));
  return f;
}

// The road's own floor: `vesk --version` run right after each send, in the
// same loop, so both see the machine in the same state (the floor of section 1
// was taken minutes earlier, and on a shared machine it drifts by a third).
void add_interleaved_floor(Report& rep, const std::vector<double>& floor_ms, const Floor& fl) {
  rep.add("  its floor: vesk --version median / p99",
          fmt::format("{:.2f} / {:.2f} ms", median(floor_ms), percentile(floor_ms, 99)),
          ratio(median(floor_ms) / fl.version_ms) + " sec. 1");
}

// 2. Sequential sends over loopback TCP to a stream poll.
void measure_tcp(const Options& o, const Tool& tool, const fs::path& root, const Floor& fl, Report& rep) {
  progress("tcp road");
  const int n = o.counts.tcp_sends;
  rep.section(fmt::format("2. TCP road ({} sequential sends to a stream poll)", n));
  Home h(root, "tcp");
  const std::string id = "tcp";
  tool.setup(h, id);
  StreamPoll poll(tool, h, id);
  poll.warm_up(tool);
  std::vector<double> lat, proc, floor_ms;
  int lost = 0, failed = 0;
  ProcSample poll_before = sample_proc(poll.pid());
  for (int i = 0; i < n; ++i) {
    std::string body = fmt::format("tcp-{}", i);
    auto t0 = Clock::now();
    Pipe in = make_pipe();
    if (::write(in.write.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      throw std::runtime_error("write to send stdin failed");
    in.write.reset();
    SpawnIo io;
    io.stdin_fd = in.read.get();
    io.stderr_path = h.log("send").string();
    pid_t pid = spawn({tool.path(), "send", id, "bench"}, h.env(), io);
    in.read.reset();
    bool got = poll.await_body(body, Clock::now() + 10s);
    auto t1 = Clock::now();
    auto code = wait_exit(pid, 10000ms);
    auto t2 = Clock::now();
    if (!code) end_child(pid);
    if (!code || *code != 0) ++failed;
    if (!got) {
      ++lost;
      continue;
    }
    lat.push_back(ms_between(t0, t1));
    proc.push_back(ms_between(t0, t2));
    floor_ms.push_back(tool.version_ms(h));
  }
  ProcSample poll_after = sample_proc(poll.pid());
  long long spooled = spool_rows_like(h, id, "tcp-");
  double med = median(lat), p99 = percentile(lat, 99), ver = median(floor_ms);
  rep.add("send -> EVENT line, median", ms(med), ratio(med / ver), "<= 1.5x version", med <= 1.5 * ver);
  rep.add("send -> EVENT line, p99", ms(p99), ratio(p99 / ver), "<= 3x version", p99 <= 3.0 * ver);
  rep.add("send process start -> reaped, median", ms(median(proc)), ratio(median(proc) / ver));
  add_interleaved_floor(rep, floor_ms, fl);
  rep.add("poll CPU per message (incl. its idle turns)",
          ms((poll_after.cpu_exact_s - poll_before.cpu_exact_s) * 1000.0 / n));
  rep.add("messages that went to the spool", fmt::format("{} of {}", spooled, n), "", "0", spooled == 0);
  rep.add("lost / send failures / stray lines", fmt::format("{} / {} / {}", lost, failed, poll.stray()), "",
          "0 / 0 / 0", lost == 0 && failed == 0 && poll.stray() == 0);
}

// 3. Sends with no listener, then one poll that drains them all.
void measure_spool(const Options& o, const Tool& tool, const fs::path& root, const Floor& fl, Report& rep) {
  progress("spool road");
  const int n = o.counts.spool_sends;
  rep.section(fmt::format("3. spool road ({} sends with no listener, then one poll)", n));
  Home h(root, "spool");
  const std::string id = "sp";
  tool.setup(h, id);
  std::vector<double> send_ms, floor_ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto r = tool.send(h, id, fmt::format("sp-{}", i));
    if (r.exit_code != 0) ++failed;
    send_ms.push_back(r.ms);
    floor_ms.push_back(tool.version_ms(h));
  }
  long long rows = spool_rows_like(h, id, "sp-");
  double med = median(send_ms), ver = median(floor_ms);
  rep.add("send (spooled), median", ms(med), ratio(med / ver), "<= 2x version", med <= 2.0 * ver);
  rep.add("send (spooled), p99", ms(percentile(send_ms, 99)), ratio(percentile(send_ms, 99) / ver));
  add_interleaved_floor(rep, floor_ms, fl);
  rep.add("rows in spool / send failures", fmt::format("{} / {}", rows, failed), "", fmt::format("{} / 0", n),
          rows == n && failed == 0);

  StreamPoll poll(tool, h, id);
  auto deadline = Clock::now() + std::chrono::seconds(std::max(30, n / 5));
  int got = 0, in_order = 0;
  Clock::time_point first{}, last{};
  while (got < n) {
    auto line = poll.next_line(deadline);
    if (!line) break;
    std::string body = event_body(*line);
    if (!body.starts_with("sp-")) continue;
    last = Clock::now();
    if (got == 0) first = last;
    if (body == fmt::format("sp-{}", got)) ++in_order;
    ++got;
  }
  double total_s = got ? std::chrono::duration<double>(last - poll.started()).count() : NAN;
  double rate = got ? got / total_s : 0.0;
  rep.add("drain: poll start -> last line", got ? ms(total_s * 1000) : "-", "",
          fmt::format("{} lines", n), got == n);
  rep.add("drain rate (msgs/s, from poll start)", fmt::format("{:.0f}", rate), "", ">= 10000", rate >= 10000);
  if (got > 1)
    rep.add("drain rate after first line (msgs/s)",
            fmt::format("{:.0f}", (got - 1) / std::chrono::duration<double>(last - first).count()));
  rep.add("poll start -> first line", got ? ms(ms_between(poll.started(), first)) : "-",
          got ? ratio(ms_between(poll.started(), first) / fl.version_ms) : "");
  rep.add("lines in spool order", fmt::format("{} of {}", in_order, got), "", "all", in_order == got && got == n);
}

// How many processes per second the machine starts and finishes with
// `senders` starting them at once: the ceiling for any burst of sends.
double concurrent_spawn_rate(const std::vector<std::string>& argv, const ChildEnv& env, int senders, int each) {
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < senders; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) run_timed(argv, env);
    });
  }
  for (auto& t : threads) t.join();
  return senders * each / std::chrono::duration<double>(Clock::now() - t0).count();
}

// 4. Several senders at once against one poll.
void measure_burst(const Options& o, const Tool& tool, const fs::path& root, Report& rep) {
  progress("burst");
  const int senders = o.counts.burst_senders, each = o.counts.burst_each, total = senders * each;
  rep.section(fmt::format("4. burst ({} concurrent senders x {} sends to one stream poll)", senders, each));
  Home h(root, "burst");
  const std::string id = "burst";
  tool.setup(h, id);
  StreamPoll poll(tool, h, id);
  poll.warm_up(tool);

  std::atomic<int> done{0}, failed{0};
  ProcSample poll_before = sample_proc(poll.pid());
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < senders; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        try {
          if (tool.send(h, id, fmt::format("b{}-{}", w, i)).exit_code != 0) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
      ++done;
    });
  }
  std::map<std::string, int> seen;
  int lines = 0, foreign = 0;
  Clock::time_point last = t0;
  auto hard_deadline = t0 + 300s;
  std::optional<Clock::time_point> senders_done;
  while (static_cast<int>(seen.size()) < total) {
    if (!senders_done && done == senders) senders_done = Clock::now();
    // Once the senders are done, spooled stragglers get a few poll slices.
    auto deadline = senders_done ? std::min(hard_deadline, *senders_done + 10s) : Clock::now() + 500ms;
    auto line = poll.next_line(deadline);
    if (!line) {
      if (senders_done || Clock::now() >= hard_deadline) break;
      continue;
    }
    std::string body = event_body(*line);
    if (!body.starts_with("b")) {
      ++foreign;
      continue;
    }
    ++lines;
    ++seen[body];
    last = Clock::now();
  }
  ProcSample poll_after = sample_proc(poll.pid());
  for (auto& t : threads) t.join();
  // Anything printed twice would show up shortly after.
  auto settle = Clock::now() + 700ms;
  while (auto line = poll.next_line(settle)) {
    std::string body = event_body(*line);
    if (body.starts_with("b")) {
      ++lines;
      ++seen[body];
    }
  }
  int distinct = 0, dups = 0, unexpected = 0;
  for (auto& [body, count] : seen) {
    bool expected = false;
    int w = -1, i = -1;
    if (std::sscanf(body.c_str(), "b%d-%d", &w, &i) == 2 && w >= 0 && w < senders && i >= 0 && i < each)
      expected = body == fmt::format("b{}-{}", w, i);
    if (!expected) {
      ++unexpected;
      continue;
    }
    ++distinct;
    dups += count - 1;
  }
  long long spooled = spool_rows_like(h, id, "b");
  double secs = std::chrono::duration<double>(last - t0).count();
  double rate = distinct / secs;
  bool exact = distinct == total && dups == 0 && unexpected == 0 && failed == 0;
  rep.add("distinct bodies delivered", fmt::format("{} of {}", distinct, total), "", "all, once", exact);
  rep.add("duplicates / unknown bodies / send failures", fmt::format("{} / {} / {}", dups, unexpected, failed.load()),
          "", "0 / 0 / 0", dups == 0 && unexpected == 0 && failed == 0);
  double true_rate = concurrent_spawn_rate({"/bin/true"}, h.env(), senders, each);
  double version_rate = concurrent_spawn_rate({tool.path(), "--version"}, h.env(), senders, each);
  rep.add("throughput (msgs/s, first send -> last line)", fmt::format("{:.0f}", rate),
          ratio(rate / version_rate) + " ver", ">= 1000", rate >= 1000);
  rep.add(fmt::format("floor: {} x /bin/true at once (runs/s)", senders), fmt::format("{:.0f}", true_rate));
  rep.add(fmt::format("floor: {} x vesk --version at once (runs/s)", senders), fmt::format("{:.0f}", version_rate),
          ratio(version_rate / true_rate) + " true");
  rep.add("went through the spool", fmt::format("{} of {}", spooled, total));
  double poll_cpu_ms = (poll_after.cpu_exact_s - poll_before.cpu_exact_s) * 1000.0;
  rep.add("poll CPU per message", ms(distinct ? poll_cpu_ms / distinct : NAN),
          fmt::format("{:.0f}% busy", poll_cpu_ms / 10.0 / secs));
  if (foreign) rep.note(fmt::format("burst: {} lines that were not burst messages", foreign));
}

// 5. A stream poll with nothing to do.
void measure_idle_poll(const Options& o, const Tool& tool, const fs::path& root, Report& rep) {
  progress("idle poll");
  double secs = o.counts.idle_secs;
  rep.section(fmt::format("5. idle stream poll ({:.0f} s)", secs));
  Home h(root, "idle");
  const std::string id = "idle";
  tool.setup(h, id);
  StreamPoll poll(tool, h, id);
  poll.warm_up(tool);
  std::this_thread::sleep_for(500ms);
  IdleFigures f = measure_idle(poll.pid(), secs);
  double tick_pct = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
  // One clock tick over the window is about as large as the target itself,
  // so the verdict is taken on the scheduler's exact count of the same time.
  rep.add("CPU, % of one core (stat utime+stime)", fmt::format("{:.3f} % (tick {:.3f})", f.cpu_pct_ticks, tick_pct));
  rep.add("CPU, % of one core (schedstat, exact)", fmt::format("{:.3f} %", f.cpu_pct_exact), "", "< 0.2 %",
          f.cpu_pct_exact < 0.2);
  rep.add("wake-ups per second (voluntary switches)", fmt::format("{:.1f}", f.wakeups_per_s));
  rep.add("CPU per loop turn (500 ms slices)", fmt::format("{:.0f} us", f.cpu_ms_per_s * 500.0));
  rep.add("peak RSS (VmHWM)", fmt::format("{:.2f} MiB", static_cast<double>(f.hwm_kib) / 1024.0), "", "< 10 MiB",
          f.hwm_kib < 10 * 1024);
}

// 6. The same idle poll and spooled send with a spool that already holds many
// delivered rows.
struct GrowthFigures {
  IdleFigures idle;
  double send_ms = NAN;
};

// A home whose spool holds `rows` delivered rows besides one pending message.
void lay_out_growth_home(const Tool& tool, const Home& h, const std::string& id, int rows) {
  tool.setup(h, id);
  // The tool creates the spool with its own schema; we only add rows to it.
  tool.send(h, id, "creates-the-spool");
  if (!fs::exists(h.spool_db(id))) throw std::runtime_error("send with no listener created no spool.db");
  if (rows > 0) {
    Db db(h.spool_db(id));
    db.insert_delivered(rows);
  }
}

// The empty and the full spool side by side: both polls idle over the same
// seconds, then the spooled sends alternate between the two homes.
std::pair<GrowthFigures, GrowthFigures> growth_cases(const Options& o, const Tool& tool, const fs::path& root,
                                                     int rows) {
  const std::string id = "grow";
  Home empty_home(root, "growth-0"), full_home(root, fmt::format("growth-{}", rows));
  lay_out_growth_home(tool, empty_home, id, 0);
  lay_out_growth_home(tool, full_home, id, rows);
  GrowthFigures empty, full;
  {
    StreamPoll empty_poll(tool, empty_home, id), full_poll(tool, full_home, id);
    for (StreamPoll* poll : {&empty_poll, &full_poll})
      if (!poll->await_body("creates-the-spool", Clock::now() + 15s))
        throw std::runtime_error("poll did not print the spooled message; stderr: " + poll->stderr_tail());
    // On one CPU, so that neither wakes on a colder or slower core than the other.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (pid_t pid : {empty_poll.pid(), full_poll.pid()}) (void)::sched_setaffinity(pid, sizeof one, &one);
    std::this_thread::sleep_for(500ms);
    auto idle = measure_idle_together({empty_poll.pid(), full_poll.pid()}, o.counts.growth_idle_secs);
    empty.idle = idle[0];
    full.idle = idle[1];
  }
  // With the polls gone the sends take the spool road, where the table's size matters.
  tool.send(empty_home, id, "after-poll");
  tool.send(full_home, id, "after-poll");
  std::vector<double> empty_ms, full_ms;
  for (int i = 0; i < o.counts.growth_sends; ++i) {
    empty_ms.push_back(tool.send(empty_home, id, fmt::format("g-{}", i)).ms);
    full_ms.push_back(tool.send(full_home, id, fmt::format("g-{}", i)).ms);
  }
  empty.send_ms = median(empty_ms);
  full.send_ms = median(full_ms);
  return {empty, full};
}

void measure_growth(const Options& o, const Tool& tool, const fs::path& root, const Floor& fl, Report& rep) {
  progress("growth");
  int rows = o.counts.growth_rows;
  rep.section(fmt::format("6. growth (spool with {} delivered rows vs. empty)", rows));
  const auto [empty, full] = growth_cases(o, tool, root, rows);
  double idle_ratio = full.idle.cpu_ms_per_s / empty.idle.cpu_ms_per_s;
  double send_ratio = full.send_ms / empty.send_ms;
  rep.add("idle poll CPU, empty spool", fmt::format("{:.3f} ms/s", empty.idle.cpu_ms_per_s));
  rep.add(fmt::format("idle poll CPU, {} rows", rows), fmt::format("{:.3f} ms/s", full.idle.cpu_ms_per_s),
          ratio(idle_ratio) + " empty", "within 20 %", std::fabs(idle_ratio - 1.0) <= 0.2);
  rep.add("CPU per loop turn (500 ms slices), empty / full",
          fmt::format("{:.0f} / {:.0f} us", empty.idle.cpu_ms_per_s * 500.0, full.idle.cpu_ms_per_s * 500.0));
  rep.add("send (spooled) median, empty spool", ms(empty.send_ms), ratio(empty.send_ms / fl.version_ms));
  rep.add(fmt::format("send (spooled) median, {} rows", rows), ms(full.send_ms), ratio(send_ratio) + " empty",
          "within 20 %", std::fabs(send_ratio - 1.0) <= 0.2);
}

// 7. The hooks the agent CLI starts on every prompt, tool call and stop, in a
// home of many perches, each beside `vesk --version` run in the same loop.

// A run whose standard output is kept: the time covers the spawn, reading the
// output to its end and reaping the child.
struct Captured {
  double ms = 0;
  int exit_code = -1;
  std::string out;
};

Captured run_captured(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& input,
                      const std::string& cwd, const std::string& stderr_path) {
  auto t0 = Clock::now();
  Pipe in = make_pipe();
  if (::write(in.write.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write to child stdin failed");
  in.write.reset();
  Pipe out = make_pipe();
  SpawnIo io;
  io.stdin_fd = in.read.get();
  io.stdout_fd = out.write.get();
  io.stderr_path = stderr_path;
  io.cwd = cwd;
  pid_t pid = spawn(argv, env, io);
  in.read.reset();
  out.write.reset();
  LineReader reader(std::move(out.read));
  Captured c;
  auto deadline = Clock::now() + 15s;
  while (auto line = reader.next(deadline)) c.out += *line + "\n";
  auto code = wait_exit(pid, 15000ms);
  if (!code) end_child(pid);
  c.ms = ms_between(t0, Clock::now());
  c.exit_code = code.value_or(-1);
  return c;
}

// The JSON object the agent CLI writes to a hook's standard input.
std::string hook_input(const std::string& event, const std::string& session, const std::string& cwd,
                       const std::string& extra) {
  return fmt::format(R"({{"session_id":"{0}","transcript_path":"/tmp/{0}.jsonl","cwd":"{1}","hook_event_name":"{2}"{3}}})",
                     session, cwd, event, extra);
}

// The file, readable by its owner only, as the tool writes its own; a bench
// on a file that was not written whole would measure nothing.
void write_private(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// A home of `perches` listener perches, all alive (their pid is ours). With
// `session`, the first is that session's own perch "me", with our pid as its
// parent: hooks are our children, as they are the agent CLI's. The others
// belong to other sessions.
void lay_out_perches(const fs::path& home, int perches, const std::string& session) {
  const std::string pid = std::to_string(::getpid());
  for (int i = 0; i < perches; ++i) {
    const bool own = i == 0 && !session.empty();
    const std::string id = own ? "me" : fmt::format("peer-{:02}", i);
    const std::string record = fmt::format(
        R"({{"vesk_id":"{0}","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":{1},)"
        R"("session_id":"{2}","state":"listener","parent_pid":{3}}})",
        id, pid, own ? session : fmt::format("00000000-0000-0000-0000-{:012}", i), own ? pid : "1");
    write_private(home / "veskery" / id / "info.json", record);
    write_private(home / "veskery" / id / "ready", "");
  }
  for (auto& d : fs::recursive_directory_iterator(home))
    if (d.is_directory()) fs::permissions(d.path(), fs::perms::owner_all);
}

// The agent CLI's side of a session: its configuration directory with settings
// that already name this executable (as after the first session), and the
// file SessionStart appends its export lines to.
EnvVars host_env(const fs::path& host, const std::string& vesk) {
  const fs::path config = host / ".claude";
  const std::string exe = fs::canonical(vesk).string();
  write_private(config / "settings.json",
                fmt::format(R"({{"env":{{"VESK":"{0}","LIVE":"{0} live"}}}})", exe));
  const fs::path env_file = config / "session-env" / "bench" / "sessionstart-hook-0.sh";
  fs::create_directories(env_file.parent_path());
  // The host names itself to its hooks; the bench plays the host.
  return {{"HOME", host.string()},
          {"CLAUDE_CONFIG_DIR", config.string()},
          {"CLAUDE_ENV_FILE", env_file.string()},
          {"CLAUDE_PID", std::to_string(::getpid())}};
}

struct HookCase {
  std::vector<double> hook_ms;
  std::vector<double> version_ms;
  int failures = 0;  // a non-zero exit or an answer other than expected
};

// Runs `prepare` (untimed), the hook, then `vesk --version`, `runs` times, so
// the hook and its floor share the machine's state at every moment.
template <class Prepare, class Check>
HookCase run_hook_case(const Options& o, const Tool& tool, const ChildEnv& env, const std::string& cwd,
                       const std::string& command, const std::string& input, const std::string& log,
                       Prepare prepare, Check check) {
  HookCase c;
  for (int i = -3; i < o.counts.hook_runs; ++i) {  // the first runs warm caches and the session cache
    prepare();
    auto r = run_captured({tool.path(), command}, env, input, cwd, log);
    auto v = run_timed({tool.path(), "--version"}, env);
    if (i < 0) continue;
    if (r.exit_code != 0 || !check(r.out)) ++c.failures;
    c.hook_ms.push_back(r.ms);
    c.version_ms.push_back(v.ms);
  }
  return c;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void add_hook_rows(Report& rep, const std::string& name, const HookCase& c, double median_target,
                   std::optional<double> p99_target, const std::string& expected) {
  const double vm = median(c.version_ms), hm = median(c.hook_ms);
  rep.add(name + ", median", ms(hm), ratio(hm / vm), fmt::format("<= {}x version", median_target),
          hm <= median_target * vm);
  const double vp = percentile(c.version_ms, 99), hp = percentile(c.hook_ms, 99);
  if (p99_target)
    rep.add(name + ", p99", ms(hp), ratio(hp / vp), fmt::format("<= {}x version p99", *p99_target),
            hp <= *p99_target * vp);
  rep.add("  its floor: vesk --version median / p99", fmt::format("{:.2f} / {:.2f} ms", vm, vp));
  rep.add("  runs with a wrong answer or exit", fmt::format("{} of {}", c.failures, c.hook_ms.size()), "",
          expected, c.failures == 0);
}

// One message of 4 MiB waits: each tool call's hook hands out one part of
// it, and should cost about what one part costs, not what the message does.
// Each run times that hook and, beside it, a hook of another session whose
// perch has nothing waiting (the cheapest hook), then `vesk --version`.
void measure_large_message(const Options& o, const Tool& tool, const Home& h, const ChildEnv& env,
                           const std::string& cwd, const std::string& log, Report& rep) {
  const std::string session = "11111111-2222-3333-4444-555555555555";
  const std::string other = "00000000-0000-0000-0000-000000000001";  // peer-01's session
  const std::string pre_tool =
      hook_input("PreToolUse", session, cwd, R"(,"tool_name":"Bash","tool_input":{"command":"ls"})");
  const std::string empty_pre_tool =
      hook_input("PreToolUse", other, cwd, R"(,"tool_name":"Bash","tool_input":{"command":"ls"})");
  std::string body;
  for (int line = 0; body.size() < 4 * 1024 * 1024; ++line) body += fmt::format("line {} of a \"large\" <message> & more\n", line);
  body.resize(4 * 1024 * 1024);
  const fs::path body_file = h.dir() / "large-message";
  write_private(body_file, body);
  tool.send(h, "peer-01", "makes-the-spool");
  // The other perch's one message goes out and is settled: it is empty from then on.
  for (int i = 0; i < 3; ++i) run_captured({tool.path(), "hook-check"}, env, empty_pre_tool, cwd, log);
  std::vector<double> part_ms, empty_ms, version_ms;
  int failures = 0;
  int messages = 0;
  for (int i = -3; i < o.counts.hook_runs; ++i) {
    auto part = run_captured({tool.path(), "hook-check"}, env, pre_tool, cwd, log);
    if (part.out.empty()) {
      // The last part went out (or none waits yet): the next message.
      if (run_timed_from_file({tool.path(), "send", "me", "bench"}, env, body_file, log).exit_code != 0) ++failures;
      ++messages;
      part = run_captured({tool.path(), "hook-check"}, env, pre_tool, cwd, log);
    }
    auto empty = run_captured({tool.path(), "hook-check"}, env, empty_pre_tool, cwd, log);
    auto v = run_timed({tool.path(), "--version"}, env);
    if (i < 0) continue;
    if (part.exit_code != 0 || part.out.find("<vesk_message_part n=") == std::string::npos) ++failures;
    if (empty.exit_code != 0 || !empty.out.empty()) ++failures;
    part_ms.push_back(part.ms);
    empty_ms.push_back(empty.ms);
    version_ms.push_back(v.ms);
  }
  const double pm = median(part_ms), em = median(empty_ms), vm = median(version_ms);
  rep.add("hook-check, one part of a 4 MiB message, median", ms(pm), ratio(pm / em) + " empty", "<= 5x empty hook",
          pm <= 5.0 * em);
  rep.add("  the empty hook beside it / vesk --version, median", fmt::format("{:.2f} / {:.2f} ms", em, vm),
          ratio(pm / vm));
  rep.add("  runs with a wrong answer or exit", fmt::format("{} of {}", failures, part_ms.size()), "",
          fmt::format("a part each ({} messages)", messages), failures == 0);
}

void measure_hooks(const Options& o, const Tool& tool, const fs::path& root, Report& rep) {
  progress("hooks");
  const int perches = 50;
  rep.section(fmt::format("7. hooks ({} perches, {} runs each, interleaved with vesk --version)", perches,
                          o.counts.hook_runs));
  const std::string session = "11111111-2222-3333-4444-555555555555";
  Home h(root, "hooks");
  lay_out_perches(h.dir(), perches, session);
  const fs::path project = h.dir() / "project";
  write_private(project / ".claude" / "LIVE_AGENT_IDS.json",
                R"({"version":2,"ids":[{"id":"scout","last_active":"2026-12-01T10:00:00Z"},)"
                R"({"id":"mender","last_active":"2026-12-10T10:00:00Z"}],"last_used":"mender"})");
  ChildEnv env(h.dir(), host_env(h.dir() / "host", tool.path()));
  const std::string cwd = project.string();
  const std::string log = h.log("hooks").string();
  const std::string pre_tool =
      hook_input("PreToolUse", session, cwd, R"(,"tool_name":"Bash","tool_input":{"command":"ls"})");
  auto none = [] {};

  // The perch has had messages (its spool exists), none is waiting now.
  tool.send(h, "me", "makes-the-spool");
  auto idle = run_hook_case(o, tool, env, cwd, "hook-check", pre_tool, log, none,
                            [](const std::string& out) { return out.empty(); });
  add_hook_rows(rep, "hook-check, nothing to hand out", idle, 1.3, 2.0, "no output");

  const int pending = 10;
  int sent_failures = 0;
  auto ten = run_hook_case(
      o, tool, env, cwd, "hook-check", pre_tool, log,
      [&] {
        for (int i = 0; i < pending; ++i)
          if (tool.send(h, "me", fmt::format("pending-{}", i)).exit_code != 0) ++sent_failures;
      },
      [&](const std::string& out) { return count_of(out, "&lt;EVENT") + count_of(out, "<EVENT") == pending; });
  add_hook_rows(rep, fmt::format("hook-check, handing out {}", pending), ten, 2.0, std::nullopt,
                fmt::format("{} messages each", pending));
  if (sent_failures) rep.note(fmt::format("hooks: {} sends that filled the spool failed", sent_failures));

  measure_large_message(o, tool, h, env, cwd, log, rep);

  // A new session of the project: no perch among the 50 is its own, so the
  // picker's block is built from the project's agent-id file.
  Home hs(root, "hooks-startup");
  lay_out_perches(hs.dir(), perches, "");
  ChildEnv start_env(hs.dir(), host_env(hs.dir() / "host", tool.path()));
  const std::string start = hook_input("SessionStart", "22222222-3333-4444-5555-666666666666", cwd,
                                       R"(,"source":"startup")");
  auto started = run_hook_case(o, tool, start_env, cwd, "plugin-session-start", start, log, none,
                               [](const std::string& out) { return out.find("auto-pick") != std::string::npos; });
  add_hook_rows(rep, "plugin-session-start \"startup\"", started, 3.0, std::nullopt, "the picker's block");

  // The first Stop records the version; every later one finds it unchanged.
  const std::string stop = hook_input("Stop", session, cwd, R"(,"stop_hook_active":false)");
  auto stopped = run_hook_case(o, tool, env, cwd, "hook-check", stop, log, none,
                               [](const std::string& out) { return out.empty(); });
  add_hook_rows(rep, "hook-check Stop, version unchanged", stopped, 1.2, std::nullopt, "no output");
}

// 8. The live agent: `live start` under the fake agent CLI (answering at
// once), a REPLY's road through the wrapper, and the wrapper at rest.

#ifndef VESK_FAKE_CLAUDE
#define VESK_FAKE_CLAUDE ""
#endif

// Ends a process that is not our child (the wrapper leads its own session):
// SIGTERM, then SIGKILL. The pidfd keeps a reused pid safe and says when the
// process is gone.
void end_process(pid_t pid, int first_signal = SIGTERM) {
  if (pid <= 0) return;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return;  // already gone
  for (int sig : {first_signal, SIGKILL}) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) return;
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) return;
  }
}

// The processes whose parent is `parent`, as /proc shows them now.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    long long ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

bool is_inner_poll(pid_t pid) {
  std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline.find(" poll ") != std::string::npos && cmdline.find(" --once") != std::string::npos;
}

// A live agent started by `live start`; ended by its wrapper's pid (stopped
// first, so that it starts nothing while its children are collected), then
// each child by its own pid.
class LiveAgent {
 public:
  LiveAgent(const Home& home, std::string id) : home_(home), id_(std::move(id)) {}
  LiveAgent(const LiveAgent&) = delete;
  LiveAgent& operator=(const LiveAgent&) = delete;
  ~LiveAgent() {
    pid_t pid = wrapper_pid();
    if (pid <= 0) return;
    ::kill(pid, SIGSTOP);
    const auto kids = children_of(pid);
    end_process(pid, SIGKILL);
    for (pid_t kid : kids) end_process(kid);
  }
  pid_t wrapper_pid() const {
    std::ifstream in(home_.dir() / fmt::format(".psyche-wrapper-{}.pid", id_));
    long long pid = 0;
    return in >> pid && pid > 1 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : -1;
  }
  fs::path log() const { return home_.dir() / "veskery" / (id_ + "-psyche") / "wrapper.log"; }

 private:
  const Home& home_;
  std::string id_;
};

void measure_wrapper(const Options& o, const Tool& tool, const fs::path& root, Report& rep) {
  progress("live agent wrapper");
  const int turns = o.counts.wrapper_turns;
  const double idle_secs = o.counts.wrapper_idle_secs;
  rep.section(fmt::format("8. live agent wrapper (fake agent CLI, {} ask turns, idle {:.0f} s)", turns, idle_secs));
  Home h(root, "wrapper");
  const fs::path bin = h.dir() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"claude", "dlx"}) {
    fs::copy_file(VESK_FAKE_CLAUDE, bin / name, fs::copy_options::overwrite_existing);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // The Psyche's store is a git repository: commits need an identity of their own.
  EnvVars git = {{"GIT_AUTHOR_NAME", "vesk bench"},     {"GIT_AUTHOR_EMAIL", "bench@vesk.invalid"},
                 {"GIT_COMMITTER_NAME", "vesk bench"},  {"GIT_COMMITTER_EMAIL", "bench@vesk.invalid"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},    {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto with = [&](EnvVars vars) {
    vars.insert(vars.end(), git.begin(), git.end());
    vars.push_back({"PATH", path});
    vars.push_back({"CLAUDE_CONFIG_DIR", (h.dir() / "claude-config").string()});
    return vars;
  };
  ChildEnv env(h.dir(), with({{"FAKE_CLAUDE_DIR", (h.dir() / "fake-claude").string()}}));
  // The fake alone, on a session of its own, times its own share of a turn.
  const fs::path calib_dir = h.dir() / "fake-claude-alone";
  const std::string calib_session = "99999999-8888-7777-6666-555555555555";
  fs::create_directories(calib_dir / "sessions");
  std::ofstream(calib_dir / "sessions" / calib_session).close();
  ChildEnv calib_env(h.dir(), with({{"FAKE_CLAUDE_DIR", calib_dir.string()}}));
  const fs::path project = h.dir() / "project";
  fs::create_directories(project);

  // The sender's stream poll, listening before the agent starts.
  const std::string id = "velmo", sender = "bob";
  tool.setup(h, sender);
  StreamPoll replies(tool, h, sender);
  replies.warm_up(tool);

  // (a) `live start` to the wrapper's first inner-poll turn. With no agent CLI
  // above us, the bench (its direct parent) owns the Self perch and stays
  // alive, so the wrapper never takes its Self for gone.
  LiveAgent agent(h, id);
  const auto t0 = Clock::now();
  SpawnIo io;
  io.cwd = project.string();
  io.stderr_path = h.log("live-start").string();
  pid_t start_pid = spawn({tool.path(), "live", "start", id, "--period", "3600"}, env, io);
  auto code = wait_exit(start_pid, 15000ms);
  const double start_exit_ms = ms_between(t0, Clock::now());
  if (!code) end_child(start_pid);
  if (code != 0)
    throw std::runtime_error(fmt::format("live start exited {}: {}", code.value_or(-1),
                                         tail_lines(read_text(h.log("live-start")), 3)));
  std::optional<double> first_turn_ms;
  for (auto deadline = t0 + 15s; Clock::now() < deadline; std::this_thread::sleep_for(200us)) {
    if (read_text(agent.log()).find("poll iteration 1 starting") != std::string::npos) {
      first_turn_ms = ms_between(t0, Clock::now());
      break;
    }
  }
  if (!first_turn_ms)
    throw std::runtime_error("the wrapper logged no first poll iteration within 15 s: " +
                             tail_lines(read_text(agent.log()), 3));
  const pid_t wrapper = agent.wrapper_pid();
  if (wrapper <= 0) throw std::runtime_error("live start wrote no wrapper pid file");
  rep.add("live start -> \"poll iteration 1 starting\"", ms(*first_turn_ms), "", "reported");
  rep.add("  live start itself, spawn -> reaped", ms(start_exit_ms));

  // (b) An ask: message to the Psyche until its REPLY is on the sender's
  // stream, each beside the fake alone and `vesk --version`.
  const std::string psyche = id + "-psyche";
  auto ask = [&](const std::string& body) {
    Pipe in = make_pipe();
    if (::write(in.write.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      throw std::runtime_error("write to send stdin failed");
    in.write.reset();
    SpawnIo sio;
    sio.stdin_fd = in.read.get();
    sio.stderr_path = h.log("send").string();
    const auto a = Clock::now();
    pid_t pid = spawn({tool.path(), "send", psyche, sender}, env, sio);
    in.read.reset();
    const bool got = replies.await_body("answer:" + body.substr(4), Clock::now() + 15s);
    const double road = ms_between(a, Clock::now());
    auto sent = wait_exit(pid, 10000ms);
    if (!sent) end_child(pid);
    return std::make_tuple(got, sent == 0, road);
  };
  if (!std::get<0>(ask("ask:warm-up")))
    throw std::runtime_error("no REPLY reached the sender within 15 s: " + tail_lines(read_text(agent.log()), 3));
  std::vector<double> net, road, alone, version;
  int lost = 0, failed = 0;
  for (int i = 0; i < turns; ++i) {
    const std::string body = fmt::format("ask:w-{}", i);
    auto [got, ok, ms_road] = ask(body);
    failed += !ok;
    auto fake = run_timed({(bin / "claude").string(), "-p", "--resume", calib_session}, calib_env,
                          fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", sender, body));
    auto v = run_timed({tool.path(), "--version"}, h.env());
    if (!got) {
      ++lost;
      continue;
    }
    road.push_back(ms_road);
    alone.push_back(fake.ms);
    version.push_back(v.ms);
    net.push_back(ms_road - fake.ms);
  }
  const double vm = median(version), nm = median(net);
  rep.add("send -> REPLY line, median", ms(median(road)), ratio(median(road) / vm));
  rep.add("  the fake agent CLI alone, same input, median", ms(median(alone)));
  rep.add("send -> REPLY line minus the fake's run, median", ms(nm), ratio(nm / vm), "<= 4x version",
          nm <= 4.0 * vm);
  rep.add("  its floor: vesk --version median", ms(vm));
  rep.add("REPLYs lost / send failures", fmt::format("{} / {}", lost, failed), "", "0 / 0", lost == 0 && failed == 0);

  // (c) The wrapper at rest: its inner poll waits, nothing else may.
  std::this_thread::sleep_for(500ms);
  int extra_children = 0, inner_polls_seen = 0, looks = 0;
  ProcSample a = sample_proc(wrapper);
  const auto end = a.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_secs));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(250ms, end - Clock::now()));
    int extra = 0;
    for (pid_t kid : children_of(wrapper)) {
      if (is_inner_poll(kid))
        ++inner_polls_seen;
      else
        ++extra;
    }
    extra_children = std::max(extra_children, extra);
    ++looks;
  }
  ProcSample b = sample_proc(wrapper);
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  const double cpu_pct = (b.cpu_exact_s - a.cpu_exact_s) / wall * 100.0;
  rep.add("idle wrapper CPU, % of one core (schedstat)", fmt::format("{:.3f} %", cpu_pct), "", "< 0.2 %",
          cpu_pct < 0.2);
  rep.add("  its wake-ups per second", fmt::format("{:.1f}", static_cast<double>(b.voluntary - a.voluntary) / wall));
  rep.add("wrapper peak RSS (VmHWM)", fmt::format("{:.2f} MiB", static_cast<double>(b.hwm_kib) / 1024.0), "",
          "< 10 MiB", b.hwm_kib < 10 * 1024);
  rep.add("children besides the inner poll, at most", fmt::format("{} ({} looks)", extra_children, looks), "", "0",
          extra_children == 0);
  rep.add("  looks that found the inner poll", fmt::format("{} of {}", inner_polls_seen, looks));
}

// ---------------------------------------------------------------- main

// ---------------------------------------------------------------- 9. home-file reads

// `vesk_bench --read-file json|alarms FILE LIMIT`: one read of a home file as
// the tool reads it, in a process of its own so that the peak memory is the
// read's alone. Prints "<ms> <KiB the peak grew> <ok | why it was refused>".
// The process's peak resident memory in KiB, as /proc/self/status counts it
// for this program alone (getrusage's would carry over the parent's peak
// across exec).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

int read_file_mode(const std::string& kind, const std::string& file, size_t limit) {
  const long before = peak_rss_kib();
  const auto start = Clock::now();
  std::string outcome = "ok";
  if (kind == "alarms") {
    if (auto loaded = vesk::new_alarm_store::load_store(file); !loaded) outcome = loaded.error().message;
  } else {
    if (auto doc = vesk::json_file::read(file, {limit, false}); !doc) outcome = doc.error().message;
  }
  const double took = ms_between(start, Clock::now());
  fmt::print("{:.3f} {} {}\n", took, peak_rss_kib() - before, outcome);
  return 0;
}

struct ReadFigures {
  double ms = NAN;
  double peak_mib = NAN;
  std::string outcome;
};

ReadFigures read_in_child(const std::string& kind, const fs::path& file, size_t limit) {
  Pipe out = make_pipe();
  SpawnIo io;
  io.stdout_fd = out.write.get();
  ChildEnv env(file.parent_path());
  pid_t pid = spawn({"/proc/self/exe", "--read-file", kind, file.string(), std::to_string(limit)}, env, io);
  out.write.reset();
  LineReader r(std::move(out.read));
  auto line = r.next(Clock::now() + 300s);
  wait_exit(pid, 10s);
  if (!line) throw std::runtime_error(fmt::format("reading {} gave no figures", file.string()));
  ReadFigures f;
  std::istringstream in(*line);
  long kib = 0;
  in >> f.ms >> kib;
  std::getline(in >> std::ws, f.outcome);
  f.peak_mib = static_cast<double>(kib) / 1024.0;
  return f;
}

// `open`, then item(i) for i = 0, 1, ... as long as they fit in `bytes`,
// comma-separated, then `close`.
template <class Item>
std::string fill_to(size_t bytes, const std::string& open, Item item, const std::string& close) {
  std::string text = open;
  text.reserve(bytes);
  for (size_t i = 0;; ++i) {
    std::string one = item(i);
    if (text.size() + one.size() + 1 + close.size() > bytes) break;
    if (i > 0) text += ',';
    text += one;
  }
  return text + close;
}

// The fastest of `runs` calls of f, in milliseconds.
template <class F>
double fastest_ms(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, ms_between(start, Clock::now()));
  }
  return best;
}

void measure_home_reads(const Options& o, const fs::path& root, Report& rep) {
  progress("home-file reads");
  rep.section("9. home-file reads, as the tool reads them (one process each)");
  const fs::path dir = root / "reads";
  fs::create_directories(dir);
  constexpr size_t KiB = 1024;
  constexpr size_t MiB = 1024 * KiB;

  // A hook reads the session cache, a JSON object of session ids, on every
  // prompt: a damaged one of 60 KiB and some 3,500 keys, against the JSON
  // library's own parser of unordered objects.
  std::string cache = "{";
  for (size_t i = 0; cache.size() + 32 < 60 * KiB; ++i) cache += "\"s" + std::to_string(i) + "\":\"p\",";
  cache.back() = '}';
  const int runs = o.quick ? 20 : 200;
  size_t sizes = 0;  // used, so that no read is left out as unused
  const double ours = fastest_ms(runs, [&] { sizes += vesk::json_file::parse(cache)->size(); });
  const double library = fastest_ms(runs, [&] { sizes += nlohmann::json::parse(cache).size(); });
  if (sizes == 0) throw std::runtime_error("the cache read as empty");
  rep.add("60 KiB cache of 3,500 keys, read (fastest)", ms(ours), ratio(ours / library), "< 1 ms", ours < 1.0);
  rep.add("the same, the JSON library's own parser", ms(library));

  struct Cap {
    const char* file;
    size_t bytes;
    bool quick;
  };
  const Cap caps[] = {
      {"session cache, sentinel, wrapper state, status", 64 * KiB, true},
      {"perch record (and any file at 1 MiB)", vesk::types::RECORD_LIMITS.max_bytes, true},
      {"a summary run's output (the alarm store's cap)", vesk::new_alarm_store::MAX_STORE_BYTES, true},
      {"old pending.json", vesk::wrapper::first_form::FIRST_FORM_LIMIT, false},
      {"queue entry", vesk::wrapper::pending::ENTRY_LIMIT, false},
  };
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> text;
  };
  const Shape shapes[] = {
      {"lines of text", [](size_t n) {
         return fill_to(n, "[", [](size_t i) { return fmt::format(R"({{"kind":"note","text":"a line of text such as the tool keeps, number {}"}})", i); }, "]");
       }},
      {"one text", [](size_t n) { return "[\"" + std::string(n - 4, 'x') + "\"]"; }},
      {"tiny values (worst)", [](size_t n) { return fill_to(n, "[", [](size_t) { return std::string("[]"); }, "]"); }},
  };
  for (const auto& cap : caps) {
    if (o.quick && !cap.quick) continue;
    for (const auto& shape : shapes) {
      const fs::path file = dir / "doc.json";
      write_private(file, shape.text(cap.bytes));
      const auto f = read_in_child("json", file, cap.bytes);
      const double allowed = static_cast<double>(cap.bytes + vesk::json_file::memory_budget(cap.bytes)) / MiB;
      rep.add(fmt::format("{} at {}: {}{}", cap.file, cap.bytes >= MiB ? fmt::format("{} MiB", cap.bytes / MiB)
                                                                       : fmt::format("{} KiB", cap.bytes / KiB),
                          shape.name, f.outcome == "ok" ? "" : " (refused)"),
              fmt::format("{} ({:.0f} MB/s), peak +{:.1f} MiB", ms(f.ms), static_cast<double>(cap.bytes) / 1e3 / f.ms,
                          f.peak_mib),
              ratio(f.peak_mib * MiB / static_cast<double>(cap.bytes)), fmt::format("<= {:.0f} MiB", allowed),
              f.peak_mib <= allowed * 1.1);
    }
  }
  // The alarm store has a reader of its own, entry by entry.
  const fs::path store = dir / "store.json";
  write_private(store, fill_to(vesk::new_alarm_store::MAX_STORE_BYTES, "[",
                            [](size_t i) { return fmt::format(R"({{"epoch": 1700000000, "message": "stand up {}"}})", i); },
                            "]"));
  const auto f = read_in_child("alarms", store, vesk::new_alarm_store::MAX_STORE_BYTES);
  rep.add(fmt::format("alarm store at 16 MiB, its own reader: short alarms{}", f.outcome == "ok" ? "" : " (refused)"),
          fmt::format("{} ({:.0f} MB/s), peak +{:.1f} MiB", ms(f.ms),
                      static_cast<double>(vesk::new_alarm_store::MAX_STORE_BYTES) / 1e3 / f.ms, f.peak_mib),
          ratio(f.peak_mib * MiB / static_cast<double>(vesk::new_alarm_store::MAX_STORE_BYTES)));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Options parse(int argc, char** argv) {
  Options o;
#ifdef VESK_BINARY
  o.vesk = VESK_BINARY;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick")
      o.quick = true;
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--vesk" && i + 1 < argc)
      o.vesk = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      o.only = argv[++i];
    else
      throw std::invalid_argument(
          "usage: vesk_bench [--vesk PATH] [--quick] [--keep] "
          "[--only floor|tcp|spool|burst|idle|growth|hooks|wrapper|reads]");
  }
  if (o.vesk.empty()) throw std::invalid_argument("no vesk executable given (--vesk PATH)");
  o.vesk = fs::absolute(o.vesk).string();
  o.counts = o.quick ? quick_counts() : full_counts();
  return o;
}

void print_machine(const Options& o, const Tool& tool, const fs::path& root) {
  Home h(root, "version");
  Pipe out = make_pipe();
  SpawnIo io;
  io.stdout_fd = out.write.get();
  pid_t pid = spawn({tool.path(), "--version"}, h.env(), io);
  out.write.reset();
  LineReader r(std::move(out.read));
  auto version = r.next(Clock::now() + 5s);
  wait_exit(pid, 5000ms);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  fmt::print("vesk benchmark{}: {} ({})\n", o.quick ? " (quick)" : "", tool.path(), version.value_or("?"));
  fmt::print("machine: {} cores online, load average {:.2f} {:.2f} {:.2f}\n", ::sysconf(_SC_NPROCESSORS_ONLN),
             load[0], load[1], load[2]);
}

template <class F>
void guarded(Report& rep, const std::string& what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    rep.error(what, e.what());
  }
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::path root = tmpl;
  Tool tool(o.vesk);
  Report rep;
  print_machine(o, tool, root);
  Floor fl = measure_floor(o, tool, root, rep);
  // The floor is always measured: every other figure is read against it.
  if (o.wants("tcp")) guarded(rep, "2. TCP road", [&] { measure_tcp(o, tool, root, fl, rep); });
  if (o.wants("spool")) guarded(rep, "3. spool road", [&] { measure_spool(o, tool, root, fl, rep); });
  if (o.wants("burst")) guarded(rep, "4. burst", [&] { measure_burst(o, tool, root, rep); });
  if (o.wants("idle")) guarded(rep, "5. idle poll", [&] { measure_idle_poll(o, tool, root, rep); });
  if (o.wants("growth")) guarded(rep, "6. growth", [&] { measure_growth(o, tool, root, fl, rep); });
  if (o.wants("hooks")) guarded(rep, "7. hooks", [&] { measure_hooks(o, tool, root, rep); });
  if (o.wants("wrapper")) guarded(rep, "8. live agent wrapper", [&] { measure_wrapper(o, tool, root, rep); });
  if (o.wants("reads")) guarded(rep, "9. home-file reads", [&] { measure_home_reads(o, root, rep); });
  rep.print();
  if (o.keep) {
    fmt::print("homes kept in {}\n", root.string());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A missed time target is a finding, not a failure; a section that could not
  // run at all means the road is broken.
  return rep.errors() ? 1 : 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--read-file") {
      return bench::read_file_mode(argv[2], argv[3], std::stoull(argv[4]));
    }
    return bench::run(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 64;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk_bench: %s\n", e.what());
    return 1;
  }
}
