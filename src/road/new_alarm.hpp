// `new-alarm`: an agent schedules a one-shot reminder for its own perch; the
// perch's poll fires it when it is due (see new_alarm_store).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "road/new_alarm_spec.hpp"

namespace vesk::new_alarm {

namespace fs = std::filesystem;

// The `new-alarm` command. Prints one line on stdout on success and returns 0;
// prints one tagged line on stderr and returns 1 on refusal or failure.
int schedule(std::string_view self_id, std::string_view time_spec,
             const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
             const new_alarm_spec::StdinReader& read_stdin = new_alarm_spec::fd_reader(0));

// The values of `new-alarm SELF_ID TIME_SPEC [--message-file] [MESSAGE]...`.
struct NewAlarmArgs {
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
};

// `vesk new-alarm`.
int run(const NewAlarmArgs& args);

}  // namespace vesk::new_alarm
