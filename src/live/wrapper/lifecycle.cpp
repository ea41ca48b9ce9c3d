#include "live/wrapper/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "road/spool_take.hpp"

namespace vesk::wrapper::lifecycle {

namespace {

// The write end of the stop signal's self-pipe: a signal handler can reach
// nothing else.
volatile std::sig_atomic_t g_stop_write_fd = -1;

void on_wrapper_stop(int /*sig*/) {
  const int saved = errno;
  const int fd = g_stop_write_fd;
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Opens the log for appending; one that has reached its bound is first set
// aside whole. A second writer (a successor during a handoff) may find it
// set aside already: it then simply appends to the new file.
int open_log(const fs::path& log_path) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < LOG_ROTATE_BYTES) return fd;
  ::close(fd);
  (void)::rename(log_path.c_str(), veskery::rotated_log_file(log_path).c_str());
  return ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void log_line(const fs::path& log_path, std::string_view message) {
  const int fd = open_log(log_path);
  if (fd < 0) return;
  const std::string line =
      fmt::format("[{}] {}\n", time::format_local(veskery::now_epoch_secs(), "%H:%M:%S"), message);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Judged by the line the Psyche's poll prints for the row, so that only a
// signoff it would pass on counts.
bool is_signoff_row(std::string_view psyche_id, const spool::SpoolRow& row) {
  return envelope::is_init_signoff_envelope(envelope::render_event_line(psyche_id, spool::message_of(row)));
}

namespace {

// Every pending row of the Psyche's spool, oldest first, read a bounded batch
// at a time (a backlog may be large): `visit` returns false to stop. False
// when a read failed.
bool visit_pending_rows(std::string_view psyche_id, const std::function<bool(const spool::SpoolRow&)>& visit) {
  const fs::path base = veskery::veskery_dir();
  int64_t after = 0;
  for (;;) {
    auto rows = spool_take::peek_batch(psyche_id, base, after);
    if (!rows) return false;
    if (rows->empty()) return true;
    for (const auto& row : *rows) {
      if (!visit(row)) return true;
      after = row.id;
    }
  }
}

}  // namespace

void drain_stale_init_signoffs(std::string_view psyche_id, const fs::path& log_path) {
  std::vector<int64_t> ids;
  const bool read = visit_pending_rows(psyche_id, [&](const spool::SpoolRow& row) {
    if (is_signoff_row(psyche_id, row)) ids.push_back(row.id);
    return true;
  });
  if (!read || ids.empty()) return;
  (void)spool::mark_delivered(psyche_id, ids, veskery::veskery_dir());
  log_line(log_path, fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(), psyche_id));
}

bool signoff_waiting(std::string_view psyche_id) {
  bool found = false;
  (void)visit_pending_rows(psyche_id, [&](const spool::SpoolRow& row) {
    if (is_signoff_row(psyche_id, row)) {
      found = true;
    } else {
      const std::string line = envelope::render_event_line(psyche_id, spool::message_of(row));
      auto drop = envelope::read_event(line, envelope::TYPE_FILE_DROP);
      found = drop && drop->attribute("kind") == "signoff";
    }
    return !found;
  });
  return found;
}

int install_stop_signal() {
  static const int read_fd = [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_stop_write_fd = p[1];
    struct sigaction sa {};
    sa.sa_handler = on_wrapper_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the self-pipe wakes every wait that matters
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    return p[0];
  }();
  return read_fd;
}

bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool pause_unless_stopped(int stop_fd, std::chrono::milliseconds duration) {
  const auto end = SteadyClock::now() + duration;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return stop_requested(stop_fd);
    pollfd p{stop_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0 && stop_fd >= 0) return true;
  }
}

Result<file_lock::FileLock> hold_run_lock(std::string_view psyche_id, int stop_fd, std::chrono::milliseconds bound) {
  // A short look again and again: a lock wait cannot watch the stop descriptor.
  constexpr std::chrono::milliseconds LOOK{20};
  const fs::path file = veskery::wrapper_run_lock_file(psyche_id);
  const auto end = SteadyClock::now() + bound;
  for (;;) {
    auto lock = file_lock::FileLock::try_acquire(file);
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    if (SteadyClock::now() >= end) {
      return Error(fmt::format("another wrapper of {} still holds {} after {} s", psyche_id, file.native(),
                               std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    }
    if (pause_unless_stopped(stop_fd, LOOK)) return Error("a stop came while it waited for the wrapper before it");
  }
}

int64_t instant_to_epoch(SteadyClock::time_point instant) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - instant);
  return veskery::now_epoch_secs() - elapsed.count();
}

SteadyClock::time_point epoch_to_instant(int64_t epoch) {
  const auto now = SteadyClock::now();
  const int64_t delta = veskery::now_epoch_secs() - epoch;
  if (delta <= 0) return now;
  // The monotonic clock starts at boot: an instant before that is not
  // representable as a reading, so an older launch counts as now.
  const auto since_origin = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (delta > since_origin) return now;
  return now - std::chrono::seconds(delta);
}

}  // namespace vesk::wrapper::lifecycle
