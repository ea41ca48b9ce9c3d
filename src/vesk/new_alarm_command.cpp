#include "vesk/new_alarm_command.hpp"

#include <cstdio>

namespace vesk::new_alarm {

int run(const cli::Commands::NewAlarm&) {
  std::fputs("vesk: 'new-alarm' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::new_alarm
