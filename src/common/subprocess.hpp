// Child processes that share nothing with the caller but what is handed over:
// descriptors 0-2 only (stdin on /dev/null), default signal dispositions and an
// empty signal mask, and either the caller's environment or exactly the one
// given. Arguments travel as an argv vector, never through a shell.
//
// The module keeps its historical name; on Linux there are no console windows
// and no job objects, so `no_window` changes nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vesk::subprocess {

namespace fs = std::filesystem;

// (name, value) pairs. Empty: the child inherits the caller's environment.
// Otherwise the list is the child's whole environment, in this order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A child to run. An `exe` without a slash is looked up in the caller's PATH.
struct Command {
  fs::path exe;
  std::vector<std::string> args;  // not including the executable
  EnvList env;
  std::optional<fs::path> cwd;  // none: the caller's working directory
  // Captured runs only. Written to the child's standard input, which is then
  // closed; none: the child reads /dev/null.
  std::optional<std::string> input = std::nullopt;
  // Captured runs only. How long the child may run; past it the child's whole
  // process group (it leads a group of its own when a limit is set) gets
  // SIGTERM, and SIGKILL KILL_GRACE later; the run returns what was captured
  // so far. With a limit, the run also ends at most LINGER after the child
  // has exited, even while a grandchild holds its pipes. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // Captured runs with a time limit only. Once this descriptor is readable
  // (a stop signal's self-pipe), the child's group is ended as at its time
  // limit, SIGKILL included, so that a caller told to stop takes its whole
  // child down with it. -1: none.
  int stop_fd = -1;
  // Captured runs only. The most bytes kept of each output stream; the rest
  // is still read (a chatty child is never stopped on a full pipe) and
  // dropped, and the output says so. None: all is kept.
  std::optional<size_t> output_limit = std::nullopt;
  // spawn_inherit_stdio and captured runs. The child gets SIGTERM when the
  // calling thread ends, even by SIGKILL, so that it never outlives the
  // process it serves (while holding its standard streams, or working for
  // it). Such a child is forked rather than spawned.
  bool end_with_parent = false;
};

inline constexpr std::chrono::seconds KILL_GRACE{5};
inline constexpr std::chrono::seconds LINGER{2};

struct CapturedOutput {
  // glibc defines stdout and stderr as macros that expand to their own names,
  // so they can serve as member names here.
  std::string stdout;
  std::string stderr;
  // The exit status; -1 when the child was ended by a signal.
  int32_t exit_code = 0;
  // The child outlived its time limit and was killed.
  bool timed_out = false;
  // The child was ended because the command's stop_fd became readable.
  bool stopped = false;
  // A stream wrote more than the command's output limit; the rest was dropped.
  bool output_cut = false;
};

// Runs the child to its end and returns both output streams, drained together
// (and its input fed) so that a chatty child cannot block on one pipe while we
// wait on another. No time limit unless the command sets one. Errors name the failing step, e.g.
// "posix_spawn failed: No such file or directory".
Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvList& env);
Result<CapturedOutput> run_captured(const Command& cmd);

// Starts the child in a session of its own (double fork, setsid), standard
// streams on /dev/null, and returns its pid at once. The intermediate process
// is reaped here, so no zombie is left; exec failures come back as errors.
Result<uint32_t> spawn_detached_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                           const EnvList& env);
Result<uint32_t> spawn_detached(const Command& cmd);

// Starts the child with the caller's standard streams (and no other
// descriptor), signals at their defaults, and returns its pid without waiting.
// With `end_with_parent` the child is forked (posix_spawn cannot ask for a
// parent-death signal); exec failures still come back as errors.
Result<pid_t> spawn_inherit_stdio(const Command& cmd);

// Marks a command as one that must not open a console window. Nothing to do
// on Linux; kept so that callers read the same on every platform.
Command& no_window(Command& cmd);

// Names this executable for a self-spawn. The link keeps working when the
// file has been replaced on disk since we started (the child runs the same
// image as we do), so pass it as the exe; self_exe() is the resolved path, for
// messages and for records that outlive this process.
inline constexpr const char* kSelfExeLink = "/proc/self/exe";
fs::path self_exe();

// Whether two environment variable names are the same variable: exact on
// Linux (Windows ignores letter case).
bool env_key_eq(std::string_view a, std::string_view b);

// The caller's whole environment as a list, in environ order.
EnvList current_env();
// The caller's environment without any entry named `name`, followed by
// name=value: how a child is told one thing more than we know.
EnvList env_with(const std::string& name, const std::string& value);
// The caller's environment with each named entry replaced or added.
EnvList env_with_overrides(const EnvList& overrides);

}  // namespace vesk::subprocess
