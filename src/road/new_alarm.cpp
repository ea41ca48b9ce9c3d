#include "road/new_alarm.hpp"

// The `new-alarm` command: checks its inputs, then adds one entry to the
// Self perch's alarm store.

#include <cstdio>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/new_alarm_store.hpp"

namespace vesk::new_alarm {
namespace {

int refuse(const std::string& message) {
  const std::string line =
      message.rfind("NEW-ALARM-", 0) == 0 ? message : "NEW-ALARM-INVALID: " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

std::string due_text(int64_t epoch) {
  const std::string local = time::format_local(epoch, "%Y-%m-%dT%H:%M:%S%:z");
  return local.empty() ? fmt::format("epoch {}", epoch) : local;
}

}  // namespace

int schedule(std::string_view self_id, std::string_view time_spec,
             const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
             const new_alarm_spec::StdinReader& read_stdin) {
  // The id names the store file, so it is checked before any path is built from it.
  if (auto bad_id = id_validate::validate_agent_id(self_id)) return refuse(bad_id->message());
  if (!veskery::is_perch_id(self_id)) return refuse(fmt::format("invalid perch id '{}'", utf8::lossy(self_id)));
  // The time goes first: a bad time spec fails at once instead of after
  // waiting for a body on standard input, and "+30m" counts from the command.
  const auto due = new_alarm_spec::parse_time_spec(time_spec);
  if (!due) return refuse(due.error().message);
  const auto body = new_alarm_spec::resolve_body(message, message_file, read_stdin);
  if (!body) return refuse(body.error().message);
  if (new_alarm_spec::is_msys_mangled(*body)) {
    return refuse(fmt::format(
        "message '{}' looks like a path rewritten by MSYS path conversion; pass it with "
        "--message-file or on stdin",
        *body));
  }
  const fs::path path = veskery::pulse_file(self_id);
  const auto added = new_alarm_store::append_entry(path, new_alarm_store::PulseEntry{*due, *body}, self_id);
  if (!added) {
    return refuse(fmt::format("NEW-ALARM-FAILED: cannot write alarm store {}: {}", path.native(),
                              added.error().message));
  }
  if (const auto& aside = *added) {
    std::fprintf(stderr, "NEW-ALARM: the alarm store %s could not be read; it is kept as %s, and %s's poll says so\n",
                 path.c_str(), aside->c_str(), std::string(self_id).c_str());
  }
  std::fprintf(stdout, "Alarm set for %s at %s\n", std::string(self_id).c_str(), due_text(*due).c_str());
  std::fflush(stdout);
  return 0;
}

int run(const NewAlarmArgs& args) {
  return schedule(args.self_id, args.time_spec, args.message_file, args.message);
}

}  // namespace vesk::new_alarm
