/*
 * Forwards the parsed new-alarm arguments to new_alarm::schedule, which reads the body from
 * standard input when needed.
 */
#include "road/new_alarm_command.hpp"

#include "road/new_alarm.hpp"

namespace vesk::new_alarm_command {

int run(const cli::Commands::NewAlarm& args) {
  return new_alarm::schedule(args.self_id, args.time_spec, args.message_file, args.message);
}

}  // namespace vesk::new_alarm_command
