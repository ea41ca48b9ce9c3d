#include "live/wrapper/turn.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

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

// The lines the CLI prints for a failed model call, by their opening (as
// seen with the real CLI: docs/host.md). A status the API gives for a
// request it refuses as such is a refusal; the statuses of a service that
// cannot answer now are outages.
constexpr std::string_view API_ERROR = "API Error: ";
constexpr std::string_view OUTAGE_OPENINGS[] = {
    "Not logged in",
    "Invalid API key",
    "Failed to authenticate",
    "API Error: Repeated 529",
    "API Error: Request rejected (429)",
    "API Error: Connection",
    "Request timed out",
};
constexpr std::string_view REFUSAL_OPENINGS[] = {
    "Prompt is too long",
};
// A prompt too long for the context sends the CLI to compact first; when the
// compaction's own call fails, the line goes on with that call's error ("Prompt
// is too long · automatic compaction failed: API Error: 529 ..."). An outage
// there is no refusal of the message: the same session compacts once the API
// is back.
constexpr std::string_view CAUSE = " failed: ";

bool opens_with_any(std::string_view line, const auto& openings) {
  return std::any_of(std::begin(openings), std::end(openings),
                     [&](std::string_view o) { return line.starts_with(o); });
}

// "API Error: NNN ...": the HTTP status, when the line names one.
std::optional<int> api_status(std::string_view line) {
  if (!line.starts_with(API_ERROR)) return std::nullopt;
  const std::string_view rest = line.substr(API_ERROR.size());
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// A line that says the service cannot answer now.
bool is_outage(std::string_view line) {
  if (opens_with_any(line, OUTAGE_OPENINGS)) return true;
  const auto status = api_status(line);
  return status && (*status == 401 || *status == 403 || *status == 429 || *status >= 500);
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

Failure classify(std::string_view line) {
  if (opens_with_any(line, REFUSAL_OPENINGS)) {
    const size_t cause = line.find(CAUSE);
    const bool outage_beneath = cause != std::string_view::npos && is_outage(line.substr(cause + CAUSE.size()));
    return outage_beneath ? Failure::Outage : Failure::Refusal;
  }
  if (is_outage(line)) return Failure::Outage;
  const auto status = api_status(line);
  if (status && (*status == 400 || *status == 413)) return Failure::Refusal;
  return Failure::Unknown;
}

std::string first_line(std::string_view text, size_t limit) {
  for (const std::string_view line : text_lines::split(text)) {
    if (!strings::is_blank(line)) return cut(strings::trim(line), limit);
  }
  return {};
}

Outcome judge(const Result<subprocess::CapturedOutput>& run, std::chrono::seconds time_limit) {
  Outcome o;
  if (!run) {
    // The CLI could not be started (missing, not executable): no message is to blame.
    o.error = first_line(run.error().message);
    o.failure = Failure::Outage;
    return o;
  }
  o.started = true;
  o.stopped = run->stopped;
  o.failure = Failure::Unknown;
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
    o.failure = Failure::None;
    if (!strings::is_blank(out)) o.response = out;
    return o;
  }
  o.lost_session = err.find(LOST_SESSION) != std::string::npos;
  o.session_in_use = says_in_use(err);
  if (!o.error.empty()) return o;  // the wrapper's own limit or stop ended it
  o.error = first_line(out);
  if (o.error.empty()) o.error = first_line(err);
  if (o.error.empty()) {
    o.error = fmt::format("exit status {} and no output", run->exit_code);
  } else {
    o.failure = classify(o.error);
    o.compaction_failed = opens_with_any(o.error, REFUSAL_OPENINGS) && o.error.find(CAUSE) != std::string::npos;
  }
  return o;
}

Result<std::string> reply_target(std::string_view message, std::string_view self_id, std::string_view psyche_id) {
  const auto from = envelope::parse_event_from_attr(message);
  if (!from || *from == psyche_id) return std::string(self_id);
  if (holds_control(*from)) return Error("the sender's id holds a control character");
  if (!veskery::is_perch_id(*from)) return Error("the sender's id is no perch id");
  return *from;
}

// The openings of the texts the wrapper sends by itself: an automatic notice
// is never answered by another one, whoever sent it (two Psyches with full
// queues would otherwise tell each other so for ever).
constexpr std::string_view UNAVAILABLE_OPENING = "Your Psyche cannot answer: ";
constexpr std::string_view RECOVERED_OPENING = "Your Psyche answers again";
constexpr std::string_view SET_ASIDE_REPLY_OPENING = "Your message could not be answered: ";
constexpr std::string_view SET_ASIDE_NOTICE_OPENING = "Your Psyche set a message";
constexpr std::string_view QUEUE_FULL_REPLY_OPENING = "Your message was not taken: ";
constexpr std::string_view QUEUE_FULL_NOTICE_OPENING = "Your Psyche's queue is full ";
constexpr std::string_view START_REFUSED_OPENING = "Your Psyche's model refuses even the start of a session";
constexpr std::string_view AUTOMATIC_OPENINGS[] = {UNAVAILABLE_OPENING,      RECOVERED_OPENING,
                                                   SET_ASIDE_REPLY_OPENING,  SET_ASIDE_NOTICE_OPENING,
                                                   QUEUE_FULL_REPLY_OPENING, QUEUE_FULL_NOTICE_OPENING,
                                                   START_REFUSED_OPENING};

bool is_automatic_notice(std::string_view message) {
  const auto event = envelope::read_event(message, envelope::TYPE_MSG);
  return event && opens_with_any(std::string_view(event->body), AUTOMATIC_OPENINGS);
}

std::string answer_kept_prompt() {
  return "(The message above came while the model could not be reached, and it has not been answered yet: answer it "
         "now, as you would have then. This note is no message of its own.)";
}

std::string unavailable_notice(std::string_view error) {
  return fmt::format(
      "{}its agent CLI failed ({}). Messages to it are kept and tried again; you are told when it answers again.",
      UNAVAILABLE_OPENING, error);
}

std::string recovered_notice() {
  return fmt::format("{}; the messages kept meanwhile get their answers now.", RECOVERED_OPENING);
}

std::string set_aside_reply(std::string_view psyche_id, uint32_t tries, std::string_view error) {
  return fmt::format("{}the agent CLI of {} failed on it {} times, the last time with: {}. It is set aside and not "
                     "tried again.",
                     SET_ASIDE_REPLY_OPENING, psyche_id, tries, error);
}

std::string set_aside_notice(std::string_view sender, uint32_t tries, std::string_view error,
                             std::string_view kept_in) {
  return fmt::format(
      "{}{} aside unanswered: its agent CLI failed on it {} times, the last time with: {}. The message is kept in "
      "{}; the next one runs.",
      SET_ASIDE_NOTICE_OPENING, sender.empty() ? "" : fmt::format(" from {}", sender), tries, error, kept_in);
}

std::string queue_full_reply(std::string_view psyche_id, size_t most_messages, uint64_t most_mib) {
  return fmt::format(
      "{}{} already holds as many messages as it keeps waiting (at most {}, {} MiB). It is set aside unanswered.",
      QUEUE_FULL_REPLY_OPENING, psyche_id, most_messages, most_mib);
}

std::string queue_full_notice(size_t most_messages, uint64_t most_mib, std::string_view kept_in) {
  return fmt::format(
      "{}(at most {} messages, {} MiB waiting): messages sent to it now are set aside unanswered in {}, and their "
      "senders are told.",
      QUEUE_FULL_NOTICE_OPENING, most_messages, most_mib, kept_in);
}

std::string start_refused_notice(std::string_view error, std::string_view kept_in) {
  return fmt::format(
      "{} with none of its context ({}). Messages to it are set aside unanswered, their senders told, and kept in {} "
      "until a session starts again.",
      START_REFUSED_OPENING, error, kept_in);
}

}  // namespace vesk::wrapper::turn
