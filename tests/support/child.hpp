// Child processes for tests: started with posix_spawn in a clean state, their
// output read through pipes with bounded waits, and each ended by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

using namespace std::chrono_literals;

struct ChildEnv {
  std::vector<std::pair<std::string, std::string>> set;  // replaced or added
  std::vector<std::string> unset;
};

// The usual environment of a child in a test home: ZNA_HOME and a private
// CLAUDE_CONFIG_DIR (so no real plugin install can trigger a handoff), and
// none of the session variables the test process may have inherited.
ChildEnv home_env(const std::filesystem::path& home);

struct RunResult {
  int code = -1;  // exit code, 128 + signal when killed; -1 when it did not end in time
  std::string out;
  std::string err;
  bool timed_out = false;  // it was still running at the bound and was killed
};

class Child {
 public:
  // Starts `exe` (a path, or a name looked up in PATH) with the arguments
  // (argv[0] is added), stdin/stdout/stderr as pipes. `cwd` empty keeps the
  // current directory.
  Child(const std::string& exe, const std::vector<std::string>& args, const ChildEnv& env,
        const std::filesystem::path& cwd = {});
  ~Child();  // a child still running is killed (SIGKILL, by its pid) and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Safe against a child that has already gone: no SIGPIPE reaches the test.
  void write_stdin(const std::string& text);
  void close_stdin();

  // The next line of standard output (without its LF), or none when none
  // arrived before the timeout or the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything standard output still gives until it ends (bounded).
  std::string read_rest(std::chrono::milliseconds timeout);
  // The bytes of standard output the child has written and nobody has read
  // yet: once they fill the pipe, the child is stuck in a write.
  size_t unread_output() const;
  // Standard error read so far (call after wait for all of it).
  const std::string& err() const { return err_; }

  void signal(int sig);
  // Exit code (128 + signal when killed), or none on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // The signal that ended the child, once it has been reaped by a signal.
  std::optional<int> term_signal() const;

  // Closes standard input and waits for the end (bounded; killed after it),
  // with everything the child wrote.
  RunResult finish(std::chrono::milliseconds timeout);

 private:
  bool pump(std::chrono::milliseconds timeout);  // reads what is there; false on timeout
  void wait_to_write(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_;
  std::optional<int> status_;  // raw wait status once reaped
};

// Runs to completion with the given stdin text; bounded by timeout.
RunResult run(const std::string& exe, const std::vector<std::string>& args, const ChildEnv& env,
              const std::string& stdin_text = {}, std::chrono::milliseconds timeout = 20s,
              const std::filesystem::path& cwd = {});

// The pid of a process that has ended and been reaped: nothing lives there.
pid_t reaped_pid();

// Polls `pred` every 20 ms until it holds or the timeout passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s);

}  // namespace vesk::test

#include <thread>

template <class Pred>
bool vesk::test::eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
