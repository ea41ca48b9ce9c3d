// The new-alarm command.
#pragma once

#include "cli/commands.hpp"

namespace vesk::new_alarm_command {

int run(const cli::Commands::NewAlarm& args);

}  // namespace vesk::new_alarm_command
