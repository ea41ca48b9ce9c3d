#include "live/wrapper/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"

namespace vesk::wrapper::lifecycle {

void log_line(const fs::path& log_path, std::string_view message) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

void drain_stale_init_signoffs(std::string_view psyche_id, const fs::path& log_path) {
  const fs::path base = veskery::veskery_dir();
  auto rows = spool::peek_all(psyche_id, base);
  if (!rows) return;
  std::vector<int64_t> ids;
  for (const auto& row : *rows) {
    if (envelope::is_init_signoff_envelope(row.body)) ids.push_back(row.id);
  }
  if (ids.empty()) return;
  (void)spool::mark_delivered(psyche_id, ids, base);
  log_line(log_path, fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(), psyche_id));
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
