/*
 * Spawns a child with its stdout and stderr on pipes and reads both until EOF under one deadline.
 * It then reaps the child within that same deadline and kills it on overrun. The helpers build the
 * child's environment and the null-terminated pointer arrays that posix_spawn needs. TempDir makes
 * a mkdtemp directory and removes it again.
 */
#include "support/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vesk::test {
namespace {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  // Inherited entries whose key is overridden are dropped, so each overridden key appears once,
  // with the override's value. An entry with no '=' makes find return npos, so its whole text is
  // the key.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto key = entry.substr(0, entry.find('='));
    if (!overrides.count(key)) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must outlive the returned vector and must not be
// resized meanwhile. The trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until EOF on both or the deadline; false on timeout.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are taken too, so a closed pipe's EOF (read returning 0) is seen. The
      // descriptor is then set to -1, which poll ignores on later rounds.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto 1 and 2 gives the child
  // its own copies without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = merged_environment(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(environment);
  pid_t pid = -1;
  int spawn_rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (spawn_rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed for " + args[0]);
  }
  // The parent's write ends are closed above, so these reads see EOF once the child, and anything
  // it handed its stdout or stderr to, has closed them.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!drain(out_pipe[0], err_pipe[0], result.out, result.err, deadline)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // The child may close its pipes and keep running: wait for its exit within
  // the same deadline, then end it by its pid.
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(2000);
  }
  if (waited == 0) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
    // After SIGKILL, a blocking waitpid reaps the child so no zombie is left; it retries on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A timeout or a death by signal leaves exit_code at -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "vesk-test-XXXXXX";
  std::string templ = base.string();
  // mkdtemp replaces the XXXXXX in the buffer with the name it created, so templ then holds the
  // final path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vesk::test
