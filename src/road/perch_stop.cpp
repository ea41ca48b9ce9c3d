#include "road/perch_stop.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "road/handoff.hpp"
#include <fmt/format.h>

#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "road/hook_output.hpp"
#include "road/registry.hpp"
#include "road/soft_stop.hpp"

namespace vesk::perch_stop {
namespace {

// The real and effective uid of a process, from the "Uid:" line of its status.
std::optional<std::pair<uid_t, uid_t>> process_uids(const std::string& proc) {
  auto text = veskery::read_file(proc + "/status");
  if (!text) return std::nullopt;
  const auto at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(text->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
  return std::make_pair(static_cast<uid_t>(real), static_cast<uid_t>(effective));
}

std::string first_line(const std::string& path) {
  auto text = veskery::read_file(path);
  if (!text) return {};
  std::string s = *text;
  if (const auto nl = s.find_first_of(std::string("\n\0", 2)); nl != std::string::npos) s.resize(nl);
  return s;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The arguments of a process (argv[0] excluded).
std::vector<std::string> process_args(const std::string& proc) {
  std::vector<std::string> args;
  auto text = veskery::read_file(proc + "/cmdline");
  if (!text) return args;
  size_t start = text->find('\0');
  while (start != std::string::npos && start + 1 < text->size()) {
    const size_t end = text->find('\0', start + 1);
    args.push_back(text->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  return args;
}

bool valid_pid(uint32_t pid) { return process::pid_in_range(pid).has_value(); }

// A descriptor that keeps naming the process it was opened for, even when the
// number is reused; -1 when the kernel offers none.
int open_pidfd(uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}


bool is_users_process(const std::string& proc) {
  const auto uids = process_uids(proc);
  const uid_t me = ::geteuid();
  return uids && uids->first == me && uids->second == me;
}

}  // namespace

bool is_own_instance(uint32_t pid) {
  if (!valid_pid(pid) || !process::is_process_alive(pid)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (!is_users_process(proc)) return false;
  if (handoff::is_same_file(proc + "/exe", subprocess::kSelfExeLink)) return true;
  return first_line(proc + "/comm") == "vesk" || base_name(first_line(proc + "/cmdline")) == "vesk";
}

bool is_perch_process(uint32_t pid, std::string_view id) {
  if (!is_own_instance(pid)) return false;
  const auto args = process_args("/proc/" + std::to_string(pid));
  return std::find(args.begin(), args.end(), id) != args.end();
}

namespace {

bool kill_if(uint32_t pid, const std::function<bool()>& is_ours, int sig = SIGKILL) {
  if (!valid_pid(pid) || static_cast<pid_t>(pid) == ::getpid()) return false;
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return false;  // gone, or not ours to signal
    if (!is_ours()) return false;
    if (sig == SIGKILL) {
      process::kill_process(pid);
      return true;
    }
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
  }
  // The check runs after the descriptor is open: when it passes, the process
  // that passed it is the one the descriptor names.
  bool sent = false;
#ifdef SYS_pidfd_send_signal
  if (is_ours()) sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
#endif
  ::close(fd);
  return sent;
}

}  // namespace

bool kill_if_own_instance(uint32_t pid) {
  return kill_if(pid, [pid] { return is_own_instance(pid); });
}

bool terminate_if_own_instance(uint32_t pid) {
  return kill_if(pid, [pid] { return is_own_instance(pid); }, SIGTERM);
}

bool kill_if_perch_process(uint32_t pid, std::string_view id) {
  return kill_if(pid, [pid, id] { return is_perch_process(pid, id); });
}

StopOutcome stop_perch(std::string_view id) {
  StopOutcome outcome;
  const auto dir = veskery::perch_dir(id);
  std::vector<uint32_t> pids;
  if (auto pid = process::get_pid_from_info(dir)) pids.push_back(*pid);
  if (auto pid = registry::lookup_pid(id, veskery::veskery_dir()); pid && (pids.empty() || pids[0] != *pid)) {
    pids.push_back(*pid);
  }
  for (uint32_t pid : pids) {
    if (!valid_pid(pid) || static_cast<pid_t>(pid) == ::getpid() || !process::is_process_alive(pid)) continue;
    if (kill_if_perch_process(pid, id)) {
      outcome.killed = pid;
    } else {
      outcome.spared = pid;
    }
  }
  if (auto gone = registry::unregister(id, veskery::veskery_dir()); !gone) {
    outcome.failure = fmt::format("its registry row stays: {}", gone.error().message);
  }
  soft_stop::soft_stop_perch(dir, id);
  // The soft stop ignores what it cannot remove; a `ready` marker left behind
  // means the perch still looks up, and the caller must hear of it.
  std::error_code ec;
  if (std::filesystem::exists(veskery::ready_file_in(dir), ec)) {
    outcome.failure = "its ready marker could not be removed";
  }
  return outcome;
}

std::optional<std::string> own_perch() {
  // The variable may be inherited from an older session: a miss must not
  // write it into the record the parent-process match finds.
  const char* session = std::getenv("VESK_SESSION_ID");
  if (session != nullptr && *session != '\0') {
    if (auto id = hook_output::lookup_perch_by_session(session)) return id;
  }
  return hook_output::find_perch_by_parent_pid();
}

}  // namespace vesk::perch_stop
