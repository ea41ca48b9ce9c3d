#include "road/poll.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/drop_files.hpp"
#include "road/handoff.hpp"

namespace vesk::poll {
namespace {

using SteadyClock = std::chrono::steady_clock;

// now + amount (in units of Unit), or the clock's maximum when that would overflow.
template <class Unit>
SteadyClock::time_point saturating_add(SteadyClock::time_point now, uint64_t amount) {
  using Rep = SteadyClock::duration::rep;
  const auto per_unit = std::chrono::duration_cast<SteadyClock::duration>(Unit(1)).count();
  const Rep headroom = SteadyClock::time_point::max().time_since_epoch().count() -
                       now.time_since_epoch().count();
  if (amount > static_cast<uint64_t>(headroom / per_unit)) return SteadyClock::time_point::max();
  return now + SteadyClock::duration(static_cast<Rep>(amount) * per_unit);
}

}  // namespace

std::vector<DropFile> scan_drop_files(const fs::path& home, std::string_view id) {
  std::vector<DropFile> found;
  if (!veskery::is_plain_component(id)) return found;
  for (const auto& kind : drop_files::KINDS) {
    const fs::path path = drop_files::drop_file_path(home, id, kind.name);
    // Never a link: the announced path is what the Psyche is fed, and a
    // cloned project could link it to any file of the user.
    if (!drop_files::is_regular_drop(path)) continue;
    std::error_code ec;
    const fs::path dir = fs::canonical(path.parent_path(), ec);
    found.push_back({std::string(kind.name), veskery::to_forward_slash(ec ? path : dir / path.filename())});
  }
  return found;
}

std::vector<DropFile> DropAnnouncer::due(const std::vector<DropFile>& scanned,
                                         Clock::time_point now) {
  std::map<std::string, Seen> still_there;
  std::vector<DropFile> out;
  for (const auto& drop : scanned) {
    struct stat st {};
    Seen current;
    if (::stat(drop.path.c_str(), &st) == 0) {
      current.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      current.size = static_cast<int64_t>(st.st_size);
    }
    auto prev = seen_.find(drop.path);
    bool announce = prev == seen_.end() || prev->second.mtime_ns != current.mtime_ns ||
                    prev->second.size != current.size || now - prev->second.announced >= repeat_;
    current.announced = announce ? now : prev->second.announced;
    if (announce) out.push_back(drop);
    still_there[drop.path] = current;
  }
  seen_ = std::move(still_there);
  return out;
}

SteadyClock::time_point compute_loop_deadline(uint64_t base_ms,
                                              std::optional<int64_t> next_alarm_epoch) {
  const auto now = SteadyClock::now();
  const auto base = saturating_add<std::chrono::milliseconds>(now, base_ms);
  if (!next_alarm_epoch) return base;
  const int64_t now_secs = time::now_secs_or_stop();
  // Unsigned difference: an alarm near either end of the 64-bit range cannot overflow.
  const uint64_t until = *next_alarm_epoch > now_secs
                             ? static_cast<uint64_t>(*next_alarm_epoch) - static_cast<uint64_t>(now_secs)
                             : 0;
  const auto alarm = saturating_add<std::chrono::seconds>(now, until);
  return std::min(base, alarm);
}

bool is_handoff_child() { return std::getenv(handoff::HANDOFF_CHILD_ENV) != nullptr; }

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace vesk::poll
