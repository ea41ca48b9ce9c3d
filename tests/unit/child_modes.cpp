/*
 * Runs as a constructor before main whenever the child-mode variable is set, picks one small job
 * by that variable's value, writes the job's result to stdout or stderr, and ends with _exit so
 * main and the test framework never start. Each job reads its inputs from the VESK_UNIT_CHILD_*
 * variables. read-json and holds-prompt measure how much one library call raised peak memory by
 * sampling VmHWM just before and just after it.
 */
#include "unit/child_modes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::test {
namespace {

// Loops because write may accept fewer bytes than asked. A zero or failed write ends the child
// with status 3, so the parent sees a distinct exit code rather than silently short output.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) ::_exit(3);
    done += static_cast<size_t>(n);
  }
}

// Lists descriptor numbers from /proc/self/fd, skipping the dot entries and the descriptor opendir
// itself holds, then sorts and space-joins them, e.g. "0 1 2". Returns "?" if the directory can't
// be opened.
std::string open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::string out;
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The directory stream's own descriptor is open only while listing, so it is excluded to
    // report what the process held beforehand.
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

// A missing variable means size 0 and no output.
void big_output() {
  const char* bytes = std::getenv("VESK_UNIT_CHILD_BYTES");
  const size_t size = bytes ? std::strtoull(bytes, nullptr, 10) : 0;
  const std::string out = child_pattern(size, 1);
  const std::string err = child_pattern(size, 2);
  constexpr size_t kChunk = 100000;
  // Alternates 100000-byte slices between stdout and stderr, so both pipes fill together. The
  // final substr returns only the tail: for size 250000 the slices are 100000, 100000 and 50000.
  for (size_t at = 0; at < size; at += kChunk) {
    write_all(1, out.substr(at, kChunk));
    write_all(2, err.substr(at, kChunk));
  }
}

// The peak resident memory in KiB of this program alone: getrusage's would
// carry over the parent's peak across exec.
long peak_rss_kib() {
  const auto status = veskery::read_file("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  // The number follows the six characters of "VmHWM:", and strtol skips the spaces before it. The
  // result is 0 when the file or the tag is missing.
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

void read_json() {
  const char* bytes = std::getenv("VESK_UNIT_CHILD_BYTES");
  const long before = peak_rss_kib();
  const auto doc = json_file::read(std::getenv("VESK_UNIT_CHILD_FILE"),
                                   {bytes ? std::strtoull(bytes, nullptr, 10) : 0, false});
  // The difference of the two peaks is how far this one read raised the high-water mark. It is 0
  // if usage stayed below the earlier peak.
  write_all(1, std::to_string(peak_rss_kib() - before) + " " + (doc ? "ok" : doc.error().message));
}

void holds_prompt() {
  const char* text = std::getenv("VESK_UNIT_CHILD_TEXT");
  const long before = peak_rss_kib();
  const bool kept = transcript_seen::holds_prompt(std::getenv("VESK_UNIT_CHILD_FILE"), 0, text ? text : "",
                                                  std::strtoull(std::getenv("VESK_UNIT_CHILD_BYTES"), nullptr, 10));
  write_all(1, std::to_string(peak_rss_kib() - before) + (kept ? " kept" : " not kept"));
}

// Runs during static initialisation, before gtest's main. Without the variable it returns at once
// and the binary runs its tests normally.
__attribute__((constructor)) void run_child_mode() {
  const char* mode = std::getenv(kChildModeVar);
  if (mode == nullptr) return;
  const std::string m = mode;
  if (m == "parent-pid") {
    const auto pid = process::get_parent_pid();
    write_all(1, pid ? std::to_string(*pid) + "\n" : "none\n");
  } else if (m == "list-fds") {
    write_all(1, open_fds());
  } else if (m == "big-output") {
    big_output();
  } else if (m == "read-json") {
    read_json();
  } else if (m == "holds-prompt") {
    holds_prompt();
  } else if (m == "detach-sleep") {
    // Prints the detached sleep's pid on stdout. If the spawn fails, it prints the error on stderr
    // and exits 1.
    auto pid = subprocess::spawn_detached_no_inherit("/bin/sleep", {"30"}, {});
    if (!pid) {
      write_all(2, pid.error().message);
      ::_exit(1);
    }
    write_all(1, std::to_string(*pid));
  } else if (m == "bound-sleep") {
    // A bound captured run that records its child's pid and then waits.
    subprocess::Command cmd{"/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", std::getenv("VESK_UNIT_CHILD_FILE")},
                            {}, std::nullopt};
    // The 60-second limit outlasts the 30-second sleep, so the run ends early only if the sleep
    // finishes or this process dies, which end_with_parent ties the child to.
    cmd.time_limit = std::chrono::seconds(60);
    cmd.end_with_parent = true;
    (void)subprocess::run_captured(cmd);
  } else {
    // Unknown modes exit with 2, distinct from 1 for a failed spawn and 3 for a failed write.
    write_all(2, "unknown child mode\n");
    ::_exit(2);
  }
  ::_exit(0);
}

}  // namespace
}  // namespace vesk::test
