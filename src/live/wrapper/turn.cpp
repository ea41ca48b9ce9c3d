#include "live/wrapper/turn.hpp"

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/envelope.hpp"

namespace vesk::wrapper::turn {
namespace {

constexpr std::string_view LOST_SESSION = "No conversation found with session ID";
constexpr std::string_view IN_USE_START = "Error: Session ID ";
constexpr std::string_view IN_USE_END = " is already in use.";

// Cut at `limit` bytes, moved back to the start of a UTF-8 sequence.
std::string cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool says_in_use(std::string_view err) {
  const size_t at = err.find(IN_USE_START);
  return at != std::string_view::npos && err.find(IN_USE_END, at) != std::string_view::npos;
}

// Control characters reach an envelope's `from` as character references
// ("&#x1B;"), which read back as themselves: either way the id is not the
// sender's.
bool holds_control(std::string_view id) {
  for (const char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return id.find("&#") != std::string_view::npos;
}

}  // namespace

std::string first_line(std::string_view text, size_t limit) {
  for (const std::string_view line : text_lines::split(text)) {
    if (!strings::is_blank(line)) return cut(strings::trim(line), limit);
  }
  return {};
}

Outcome judge(const Result<subprocess::CapturedOutput>& run, std::chrono::seconds time_limit) {
  Outcome o;
  if (!run) {
    o.error = first_line(run.error().message);
    return o;
  }
  o.started = true;
  o.stopped = run->stopped;
  const std::string out = run->output_cut ? std::string() : utf8::lossy(run->stdout);
  const std::string err = utf8::lossy(run->stderr);
  if (run->stopped) {
    o.error = "ended by the wrapper's stop";
  } else if (run->timed_out) {
    o.error = fmt::format("no answer within {} s; stopped", time_limit.count());
  } else if (run->output_cut) {
    o.error = fmt::format("more than {} MiB of output", OUTPUT_LIMIT / (1024 * 1024));
  } else {
    o.exit_code = run->exit_code;
  }
  if (o.ok()) {
    if (!strings::is_blank(out)) o.response = out;
    return o;
  }
  o.lost_session = err.find(LOST_SESSION) != std::string::npos;
  o.session_in_use = says_in_use(err);
  if (o.error.empty()) o.error = first_line(out);
  if (o.error.empty()) o.error = first_line(err);
  if (o.error.empty()) o.error = fmt::format("exit status {} and no output", run->exit_code);
  return o;
}

Result<std::string> reply_target(std::string_view message, std::string_view self_id, std::string_view psyche_id) {
  const auto from = envelope::parse_event_from_attr(message);
  if (!from || *from == psyche_id) return std::string(self_id);
  if (holds_control(*from)) return Error("the sender's id holds a control character");
  if (!veskery::is_perch_id(*from)) return Error("the sender's id is no perch id");
  return *from;
}

std::string unavailable_notice(std::string_view error) {
  return fmt::format(
      "Your Psyche cannot answer: its agent CLI failed ({}). Messages to it are kept and tried again; you are "
      "told when it answers again.",
      error);
}

std::string recovered_notice() { return "Your Psyche answers again; the messages kept meanwhile get their answers now."; }

std::string set_aside_reply(std::string_view psyche_id, uint32_t refusals, std::string_view error) {
  return fmt::format(
      "Your message could not be answered: the agent CLI of {} refused it {} times while it answered others ({}). "
      "It is set aside and not tried again.",
      psyche_id, refusals, error);
}

std::string set_aside_notice(std::string_view sender, uint32_t refusals, std::string_view error,
                             std::string_view kept_in) {
  return fmt::format(
      "Your Psyche set a message{} aside unanswered: its agent CLI refused it {} times while it answered others "
      "({}). The message is kept in {}; the next one runs.",
      sender.empty() ? "" : fmt::format(" from {}", sender), refusals, error, kept_in);
}

std::string queue_full_reply(std::string_view psyche_id, size_t most_messages, uint64_t most_mib) {
  return fmt::format(
      "Your message was not taken: {} already holds as many messages as it keeps waiting (at most {}, {} MiB). It "
      "is set aside unanswered.",
      psyche_id, most_messages, most_mib);
}

std::string queue_full_notice(size_t most_messages, uint64_t most_mib, std::string_view kept_in) {
  return fmt::format(
      "Your Psyche's queue is full (at most {} messages, {} MiB waiting): messages sent to it now are set aside "
      "unanswered in {}, and their senders are told.",
      most_messages, most_mib, kept_in);
}

}  // namespace vesk::wrapper::turn
