/*
 * Passes the parsed arguments to schedule in order; its return value becomes the command's exit
 * status.
 */
#include "vesk/new_alarm_command.hpp"

#include "vesk/new_alarm.hpp"

namespace vesk::new_alarm {

int run(const cli::Commands::NewAlarm& args) {
  return schedule(args.self_id, args.time_spec, args.message_file, args.message);
}

}  // namespace vesk::new_alarm
