// When the Psyche's first message may be tried again: after a failed try, a
// pause that grows with the failures in a row. It lives in memory only: a new
// wrapper (a revive, a handoff successor) tries what it finds at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk::wrapper::retry {

using SteadyClock = std::chrono::steady_clock;

// The first pause after a failed try, from VESK_PSYCHE_RETRY_SECS (whole
// seconds, at least 1) or 30 s; each failure in a row doubles it, up to 20
// times the first (10 minutes by default).
std::chrono::seconds retry_base();
std::chrono::seconds retry_pause(uint32_t failures, std::chrono::seconds base);

// The failures in a row and the pause they set.
class Streak {
 public:
  // The pause is over, or there is none.
  bool over(SteadyClock::time_point now) const { return now >= until_; }
  // Whole seconds (at least 1) until it is over, while it lasts.
  std::optional<uint64_t> left(SteadyClock::time_point now) const;
  // A try failed: the pause before the next one.
  std::chrono::seconds failed(SteadyClock::time_point now, std::chrono::seconds base);
  // The next try may come at once (the failures in a row still count).
  void no_pause() { until_ = {}; }
  // A try succeeded: the failures in a row end.
  void end() {
    failures_ = 0;
    until_ = {};
  }
  uint32_t failures() const { return failures_; }

 private:
  uint32_t failures_ = 0;
  SteadyClock::time_point until_{};
};

}  // namespace vesk::wrapper::retry
