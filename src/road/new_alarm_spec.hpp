// What `new-alarm` is given: the time spec and the alarm's body, from the
// positional words, a message file or standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vesk::new_alarm_spec {

namespace fs = std::filesystem;

// A time spec: "+Nm", "+Nh", "+NhMm" from now (never negative in sum), an
// RFC 3339 instant, or "%Y-%m-%dT%H:%M:%S" in the local zone (one that a
// daylight-saving change skips does not exist; one it repeats is ambiguous).
// Error texts carry no tag.
Result<int64_t> parse_time_spec(std::string_view spec);
// The text after the leading '+'; the result is a number of seconds.
Result<int64_t> parse_relative_spec(std::string_view rest);
Result<int64_t> parse_absolute_spec(std::string_view spec);

// The largest alarm body: its fired message must still fit one message frame,
// like any message a sender may send.
inline constexpr size_t MAX_BODY_LEN = 16 * 1024 * 1024 - 4096;

// Reads all of standard input (or a stand-in in tests).
using StdinReader = std::function<Result<std::string>()>;
// Reads the whole of a descriptor as text (valid UTF-8); the error is the
// system's error text alone, or the size text past MAX_BODY_LEN (InvalidData).
Result<std::string> read_all_fd(int fd);
StdinReader fd_reader(int fd);

// The body from the positional words, else the message file, else standard
// input. Error texts start with "NEW-ALARM-INVALID: ".
Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<fs::path>& message_file,
                                 const StdinReader& read_stdin);

// True when the body looks like a path that MSYS rewrote on its way in.
bool is_msys_mangled(std::string_view body);

}  // namespace vesk::new_alarm_spec
