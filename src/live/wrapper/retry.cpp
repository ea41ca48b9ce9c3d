/*
 * Works out when the Psyche may retry: retry_base reads the first pause from the environment,
 * retry_pause grows it with the failure count up to a cap, and Streak keeps that count and the
 * deadline that over and left check.
 */
#include "live/wrapper/retry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/time.hpp"

namespace vesk::wrapper::retry {
namespace {

constexpr std::chrono::seconds DEFAULT_RETRY_BASE{30};
constexpr uint32_t MAX_PAUSE_FACTOR = 20;
constexpr const char* RETRY_ENV = "VESK_PSYCHE_RETRY_SECS";

}  // namespace

std::chrono::seconds retry_base() {
  const char* text = std::getenv(RETRY_ENV);
  if (text == nullptr || *text == '\0') return DEFAULT_RETRY_BASE;
  char* end = nullptr;
  errno = 0;
  const unsigned long long secs = std::strtoull(text, &end, 10);
  // strtoull would wrap a leading minus into a huge value, so it is refused; zero, trailing text
  // and more than a day fall back as well: "45" gives 45 s, "0" or "90000" gives 30 s.
  if (errno != 0 || *end != '\0' || *text == '-' || secs == 0 || secs > 86400) return DEFAULT_RETRY_BASE;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

std::chrono::seconds retry_pause(uint32_t failures, std::chrono::seconds base) {
  return time::doubling_pause(failures, base, base * MAX_PAUSE_FACTOR);
}

std::optional<uint64_t> Streak::left(SteadyClock::time_point now) const {
  if (now >= until_) return std::nullopt;
  // Rounded up, so 0.2 s left reports 1 and never 0 while the pause lasts.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(until_ - now).count();
  return static_cast<uint64_t>(std::max<int64_t>(secs, 1));
}

std::chrono::seconds Streak::failed(SteadyClock::time_point now, std::chrono::seconds base) {
  // The count rises first, so the first failure's pause is computed with count 1.
  ++failures_;
  const auto pause = retry_pause(failures_, base);
  until_ = now + pause;
  return pause;
}

}  // namespace vesk::wrapper::retry
