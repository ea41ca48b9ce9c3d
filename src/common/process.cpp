#include "common/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <set>

#include "common/fd.hpp"
#include "common/strings.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"

namespace vesk::process {
namespace {

constexpr int kMaxSteps = 10;
constexpr uint32_t kInitPid = 1;

fs::path proc_file(uint32_t pid, const char* name) {
  return fs::path("/proc") / std::to_string(pid) / name;
}

struct StatLine {
  std::string comm;
  char state = '?';
  uint32_t parent = 0;
  std::optional<uint64_t> start_time;
};

// A decimal field at `i`, which moves past it; none for anything else.
std::optional<uint64_t> read_number(const std::string& text, size_t& i) {
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The start time is the 22nd field, the 20th after the command name.
constexpr int kFieldsFromStateToStart = 19;

std::optional<uint64_t> read_start_time(const std::string& text, size_t i) {
  for (int skipped = 0; skipped < kFieldsFromStateToStart; ++skipped) {
    i = text.find(' ', i);
    if (i == std::string::npos) return std::nullopt;
    ++i;
  }
  return read_number(text, i);
}

// /proc/<pid>/stat is "pid (comm) state ppid ...". The command name may hold
// blanks and parentheses, so it runs from the first "(" to the last ")".
std::optional<StatLine> read_stat(uint32_t pid) {
  auto text = veskery::read_file(proc_file(pid, "stat"));
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  size_t i = close + 1;
  while (i < text->size() && (*text)[i] == ' ') ++i;
  if (i >= text->size()) return std::nullopt;
  const size_t state_at = i;
  line.state = (*text)[i++];
  while (i < text->size() && (*text)[i] == ' ') ++i;
  const auto ppid = read_number(*text, i);
  if (!ppid || *ppid > UINT32_MAX) return std::nullopt;
  line.parent = static_cast<uint32_t>(*ppid);
  line.start_time = read_start_time(*text, state_at);
  return line;
}

std::string argv0_base_name(uint32_t pid) {
  const auto args = process_args(pid);
  if (args.empty()) return {};
  const std::string& argv0 = args.front();
  const auto slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

bool is_claude_name(const std::string& name) {
  return name.size() >= 6 && strings::ascii_lower(std::string_view(name).substr(0, 6)) == "claude";
}

bool is_claude(const std::optional<ProcessEntry>& entry) {
  return entry && std::any_of(entry->names.begin(), entry->names.end(), is_claude_name);
}

}  // namespace

std::optional<uint32_t> pid_in_range(int64_t value) {
  if (value < 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> pid_from_text(std::string_view text) {
  const std::string_view digits = strings::trim_end(text);
  // Ten digits hold every pid in range; more would overflow the reading.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return pid_in_range(value);
}

std::optional<pid_t> checked_pid(uint32_t pid) {
  const auto in_range = pid_in_range(pid);
  if (!in_range) return std::nullopt;
  return static_cast<pid_t>(*in_range);
}

std::optional<ProcessEntry> read_process_entry(uint32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessEntry entry;
  entry.parent = stat->parent;
  entry.names.push_back(stat->comm);
  if (auto base = argv0_base_name(pid); !base.empty()) entry.names.push_back(std::move(base));
  return entry;
}

std::optional<uint32_t> find_claude_ancestor(
    uint32_t self, const std::function<std::optional<ProcessEntry>(uint32_t)>& lookup) {
  uint32_t current = self;
  std::optional<uint32_t> fallback;
  std::set<uint32_t> visited;
  // Each process is read once: a parent's entry is the next step's own.
  std::optional<ProcessEntry> entry = lookup(current);
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!visited.insert(current).second) break;
    if (!entry) break;
    const uint32_t parent = entry->parent;
    if (parent == 0) break;
    auto parent_entry = lookup(parent);
    if (is_claude(parent_entry)) return parent;
    // Linux hands orphans to init: a parent of 1 is nobody's owner, and
    // nothing above it is ours either.
    if (parent == kInitPid) break;
    if (!fallback) fallback = parent;
    current = parent;
    entry = std::move(parent_entry);
  }
  return fallback;
}

std::optional<uint32_t> get_parent_pid() {
  return find_claude_ancestor(static_cast<uint32_t>(::getpid()), read_process_entry);
}

bool is_process_alive(uint32_t pid) {
  const auto target = checked_pid(pid);
  if (!target) return false;
  if (::kill(*target, 0) != 0) return false;  // ESRCH, or EPERM: not ours to check
  // A zombie has ended; only its exit status is left for its parent.
  auto stat = read_stat(pid);
  // Without /proc the signal check is all there is; with it, a missing entry
  // means the process ended in between.
  if (!stat) return ::access("/proc/self/stat", R_OK) != 0;
  return stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

std::optional<uint64_t> start_time(uint32_t pid) {
  if (!checked_pid(pid)) return std::nullopt;
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

Identity identity_of(uint32_t pid) { return Identity{pid, start_time(pid)}; }

bool is_alive(const Identity& process) {
  if (!is_process_alive(process.pid)) return false;
  return !process.start_time || start_time(process.pid) == process.start_time;
}

bool wait_gone(uint32_t pid, std::chrono::milliseconds limit, int wake_fd) {
  using Clock = std::chrono::steady_clock;
  const auto target = checked_pid(pid);
  if (!target) return true;
  const auto end = Clock::now() + limit;
  // The pidfd wakes the wait at the end itself; without one (an old kernel),
  // the process is looked at every few milliseconds.
  fd::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, *target, 0)));
  if (!exited && errno == ESRCH) return true;
  constexpr int FALLBACK_MS = 20;
  for (;;) {
    if (!exited && !is_process_alive(pid)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return !is_process_alive(pid);
    pollfd fds[2] = {{exited.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ms = static_cast<int>(exited ? std::min<int64_t>(left, INT_MAX) : std::min<int64_t>(left, FALLBACK_MS));
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return !is_process_alive(pid);
    if (fds[0].revents != 0) return true;
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
  }
}

void kill_process(uint32_t pid) {
  const auto target = checked_pid(pid);
  if (!target || *target == ::getpid()) return;
  ::kill(*target, SIGKILL);
}

namespace {

// The perch's record, unless it names another perch than its directory (a
// copied directory): its pids belong to the original, which a stop or a
// liveness test of the copy must never reach.
std::optional<types::InfoJson> own_record(const fs::path& perch_dir) {
  auto rec = types::read_info(veskery::info_file_in(perch_dir));
  if (!rec || rec->vesk_id != perch_dir.filename().native()) return std::nullopt;
  return rec;
}

}  // namespace

std::optional<uint32_t> get_pid_from_info(const fs::path& perch_dir) {
  auto rec = own_record(perch_dir);
  if (!rec) return std::nullopt;
  return rec->pid.number();
}

std::optional<uint32_t> get_parent_pid_from_info(const fs::path& perch_dir) {
  auto rec = own_record(perch_dir);
  if (!rec) return std::nullopt;
  return rec->parent_pid;
}

std::optional<Identity> owner_of(const types::InfoJson& record) {
  if (!record.parent_pid) return std::nullopt;
  return Identity{*record.parent_pid, record.parent_start_time};
}

std::optional<Identity> get_owner_from_info(const fs::path& perch_dir) {
  auto rec = own_record(perch_dir);
  if (!rec) return std::nullopt;
  return owner_of(*rec);
}

std::vector<std::string> process_args(uint32_t pid) {
  std::vector<std::string> args;
  auto raw = veskery::read_file(proc_file(pid, "cmdline"));
  if (!raw) return args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace vesk::process
