#include "live/pulse_wait.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/time.hpp"

namespace vesk::live::pulse_wait {

int run(const PulseWaitArgs& args) {
  // A year is longer than any session; larger values would overflow the clock.
  constexpr uint64_t MAX_SECS = 366ull * 24 * 3600;
  std::this_thread::sleep_for(std::chrono::seconds(std::min(args.seconds, MAX_SECS)));
  const std::string line =
      fmt::format("PULSE_TRIGGER ({})\n", time::format_utc(time::now_secs_or_stop(), "%Y-%m-%dT%H:%M:%SZ"));
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vesk::live::pulse_wait
