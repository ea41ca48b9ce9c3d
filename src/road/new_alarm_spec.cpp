/*
 * Turns the raw inputs of new-alarm into a due epoch and an alarm body. parse_time_spec splits on
 * a leading '+': relative specs go through parse_relative_spec, whose counts come from parse_count
 * and are multiplied and summed with overflow checks, and anything else goes to
 * parse_absolute_spec. resolve_body takes the first non-blank source among the words, the message
 * file and the stdin reader, reads descriptors through read_all_fd, and caps every body at
 * MAX_BODY_LEN.
 */
#include "road/new_alarm_spec.hpp"

// Reading what `new-alarm` is given: the time spec, the body from
// its three sources, and the test for bodies that MSYS rewrote.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/posix_error.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vesk::new_alarm_spec {
namespace {

// An optional sign, then decimal digits, nothing else, within int64.
std::optional<int64_t> parse_count(std::string_view text) {
  // The '+' is stripped by hand and a second sign after it is refused, so "+30" gives 30 and "+-5"
  // gives none; a lone '-' is left to from_chars, so "-5" gives -5.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && (text.front() == '-' || text.front() == '+'))) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A nonzero ec covers digits beyond int64, and the end check refuses trailing text such as
  // "30x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<int64_t> scaled(int64_t count, int64_t unit, std::string_view shown) {
  int64_t out = 0;
  // For example 3 hours scale to 10800 seconds; a count whose product passes int64 is refused
  // instead of wrapping.
  if (__builtin_mul_overflow(count, unit, &out)) {
    return Error(fmt::format("time spec '{}' is out of range", shown));
  }
  return out;
}

// h_at is the first 'h': "1h30m" gives 3600 plus 1800, 5400 seconds, and "2h" gives 7200; "1h2h"
// fails because its remainder does not end in 'm'.
Result<int64_t> hours_and_minutes(std::string_view rest, size_t h_at) {
  const auto hours = parse_count(rest.substr(0, h_at));
  if (!hours) return Error(fmt::format("invalid hours in '{}'", rest));
  const std::string_view after = rest.substr(h_at + 1);
  auto secs = scaled(*hours, 3600, rest);
  if (!secs) return secs;
  if (after.empty()) return secs;
  if (after.back() != 'm') {
    return Error(fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", rest));
  }
  const auto minutes = parse_count(after.substr(0, after.size() - 1));
  if (!minutes) return Error(fmt::format("invalid minutes in '{}'", rest));
  auto min_secs = scaled(*minutes, 60, rest);
  if (!min_secs) return min_secs;
  int64_t total = 0;
  if (__builtin_add_overflow(*secs, *min_secs, &total)) {
    return Error(fmt::format("time spec '{}' is out of range", rest));
  }
  return total;
}

std::string too_large_text() {
  return fmt::format("message too large (more than {} bytes)", MAX_BODY_LEN);
}

// The error carries its own tag, which refuse passes through unchanged.
Result<std::string> capped(std::string body) {
  if (body.size() > MAX_BODY_LEN) return Error("NEW-ALARM-INVALID: " + too_large_text(), ErrorKind::InvalidData);
  return body;
}

// Only trailing '\n' and '\r' go, so "call\r\n\n" becomes "call"; leading blanks and inner line
// ends stay.
std::string_view without_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace


Result<int64_t> parse_relative_spec(std::string_view rest) {
  // Any 'h' selects the hours form, so "+h" fails as invalid hours and "+90m" takes the minutes
  // branch.
  if (const size_t h_at = rest.find('h'); h_at != std::string_view::npos) {
    return hours_and_minutes(rest, h_at);
  }
  if (!rest.empty() && rest.back() == 'm') {
    const auto minutes = parse_count(rest.substr(0, rest.size() - 1));
    if (!minutes) return Error(fmt::format("invalid minutes in '{}'", rest));
    return scaled(*minutes, 60, rest);
  }
  // The '+' removed by the caller is put back so the message shows the spec as typed.
  return Error(fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", rest));
}

Result<int64_t> parse_absolute_spec(std::string_view spec) {
  // An instant with an offset is taken as written; only when that fails is the spec read as local
  // time.
  if (const auto instant = time::parse_rfc3339(spec)) return *instant;
  if (const auto fields = time::parse_naive_datetime(spec)) {
    const time::LocalResult local = time::local_to_epoch(*fields);
    if (local.kind == time::LocalResult::Unique) return local.earliest;
    if (local.kind == time::LocalResult::Skipped) {
      return Error(fmt::format("local datetime '{}' does not exist: a daylight-saving change skips it", spec));
    }
    // Every kind other than Unique and Skipped ends here.
    return Error(fmt::format("ambiguous local datetime '{}'", spec));
  }
  return Error(fmt::format(
      "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
      "+1h30m)",
      spec));
}

Result<int64_t> parse_time_spec(std::string_view spec) {
  const int64_t now = time::now_secs_or_stop();
  // An empty spec takes the absolute path and fails there with the format hint.
  if (spec.empty() || spec.front() != '+') return parse_absolute_spec(spec);
  auto offset = parse_relative_spec(spec.substr(1));
  if (!offset) return offset;
  // A relative time counts forward: a negative one is a typing slip, not a
  // request to fire at once.
  if (*offset < 0) return Error(fmt::format("time spec '{}' lies in the past", spec));
  int64_t due = 0;
  // For example, now 1000 and "+30m" give an offset of 1800 and a due epoch of 2800.
  if (__builtin_add_overflow(now, *offset, &due)) {
    return Error(fmt::format("time spec '{}' is out of range", spec));
  }
  return due;
}

Result<std::string> read_all_fd(int fd) {
  // A few bytes past the cap are kept, so that trailing line ends can still be
  // dropped and the body then be judged too large.
  auto out = fd::read_all(fd, MAX_BODY_LEN + 2);
  // An InvalidData error from the read becomes the same size text that capped gives; any other
  // error passes through as it is.
  if (!out) return out.error().kind == ErrorKind::InvalidData ? Error(too_large_text(), ErrorKind::InvalidData) : out.error();
  if (!utf8::is_valid(*out)) return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  return out;
}

// The descriptor is only read when the reader is called, so resolve_body touches standard input
// only when neither the words nor the file give a body.
StdinReader fd_reader(int fd) {
  return [fd] { return read_all_fd(fd); };
}

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<fs::path>& message_file,
                                 const StdinReader& read_stdin) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    // Words are joined with single spaces, so ["call", "mom"] becomes "call mom"; all-blank words
    // fall through to the file.
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  if (!strings::is_blank(joined)) return capped(std::move(joined));
  if (message_file) {
    const int fd = ::open(message_file->c_str(), O_RDONLY | O_CLOEXEC);
    // The empty path keeps the error to the system text alone; the file name is added once below.
    Result<std::string> text = fd < 0 ? Result<std::string>(PosixError("", errno)) : read_all_fd(fd);
    if (fd >= 0) ::close(fd);
    if (!text) {
      return Error(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}",
                               message_file->native(), text.error().message));
    }
    const std::string_view body = without_trailing_line_ends(*text);
    // A file holding only line ends counts as empty, but one holding spaces does not.
    if (body.empty()) {
      return Error(fmt::format("NEW-ALARM-INVALID: message file {} is empty", message_file->native()));
    }
    return capped(std::string(body));
  }
  auto input = read_stdin();
  if (!input) return Error(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", input.error().message));
  const std::string_view body = without_trailing_line_ends(*input);
  if (body.empty()) {
    return Error(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
        "stdin.");
  }
  return capped(std::string(body));
}

bool is_msys_mangled(std::string_view body) {
  const std::string_view t = strings::trim_start(body);
  // A drive letter, a colon and a slash open the Windows form; the Git prefix is matched
  // case-sensitively, while the markers below are matched in any ASCII case.
  if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' && t[2] == '/') {
    const std::string_view q = t.substr(3);
    if (q.substr(0, 18) == "Program Files/Git/") return true;
    const std::string lowered = strings::ascii_lower(q);
    for (const char* marker : {"klv-", "/zna:", "/claude"}) {
      if (lowered.find(marker) != std::string::npos) return true;
    }
  }
  // A drive-letter body with no marker still reaches this test and fails it, since it starts with
  // a letter; "/c/Users" or "/usr/bin" match here.
  return strings::starts_with_any(t, {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"});
}

}  // namespace vesk::new_alarm_spec
