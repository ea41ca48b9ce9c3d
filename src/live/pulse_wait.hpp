// `live pulse-wait SECONDS`: a timed wake-up for a session that has no poll
// running; it prints the same PULSE_TRIGGER line a poll prints.
#pragma once

#include <cstdint>

namespace vesk::live::pulse_wait {

// The values of `live pulse-wait SECONDS`.
struct PulseWaitArgs {
  uint64_t seconds = 0;
};

int run(const PulseWaitArgs& args);

}  // namespace vesk::live::pulse_wait
