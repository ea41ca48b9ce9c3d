// `live pulse-wait SECONDS`: a timed wake-up for a session that has no poll
// running; it prints the same PULSE_TRIGGER line a poll prints.
#pragma once

#include "cli/commands.hpp"

namespace vesk::live::pulse_wait {

int run(const cli::Live::PulseWait& args);

}  // namespace vesk::live::pulse_wait
