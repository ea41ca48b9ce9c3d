/*
 * Recognises and dispatches the control lines that the inner poll prints. Each recogniser reads
 * the poll's output as one event line, with one trailing LF dropped, and checks its type and,
 * where needed, its fields. `is_control_line` answers ahead of time whether an arm will take the
 * line. The two `handle_*_arm` functions run the same checks in order (type, sender, payload) and
 * write a log line wherever a line falls through to MSG dispatch. A fire line must be a single
 * line, start with the prefix in any letter case, and carry all three key=value fields with valid
 * values.
 */
#include "live/wrapper/control.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/strings.hpp"
#include "road/drop_files.hpp"
#include "road/envelope.hpp"

namespace vesk::wrapper::control {
namespace {

// The same six bytes that count as space in the C locale, with no dependence on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Only false at the end of the text after trailing blanks, so no empty word is added: "  a=1
    // b=2 " gives ["a=1", "b=2"].
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The poll ends its one line with an LF; the line is read without it.
std::optional<envelope::Event> read_output_event(std::string_view output) {
  // Only one LF is removed; a CR before it, or a second LF, stays in the line that
  // read_whole_event judges.
  if (output.ends_with('\n')) output.remove_suffix(1);
  return envelope::read_whole_event(output);
}

bool is_fire_line(std::string_view body) {
  // A body holding CR or LF never counts, so a multi-line message cannot pass as a control line.
  // The prefix is compared in lower case, so "fire_echo_commune_now PRIOR_SESSION=" also matches.
  return body.find_first_of("\r\n") == std::string_view::npos &&
         strings::ascii_lower(body).starts_with(strings::ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX));
}

// A missing "from" attribute never equals `self_id`.
bool is_from(const envelope::Event& event, std::string_view self_id) { return event.attribute("from") == self_id; }

}  // namespace

std::optional<FireEchoCommune> parse_fire_echo_commune_now(std::string_view message) {
  static constexpr std::string_view TOKEN = "fire_echo_commune_now";
  // Searching a lower-cased copy keeps offsets equal to the original's, since ASCII lowering keeps
  // length, so `at` indexes `message` directly.
  const size_t at = strings::ascii_lower(message).find(TOKEN);
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = message.substr(at + TOKEN.size());
  // Nothing from the first '<' onward is read as payload.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> uuid;
  std::optional<bool> forward;
  std::optional<std::string> source;
  for (std::string_view word : split_words(payload)) {
    const size_t eq = word.find('=');
    // Words without '=' are skipped; the key runs to the first '=', so the value may hold more
    // '='. Keys other than the three are ignored, and a repeated key keeps its last valid value.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    if (key == "prior_session") {
      // A known key with a bad value rejects the whole line instead of being skipped.
      if (!id_validate::is_uuid_shape(value)) return std::nullopt;
      uuid = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  // All three fields are required; a line missing any one of them is not a fire line.
  if (!uuid || !forward || !source) return std::nullopt;
  return FireEchoCommune{*uuid, *forward, *source};
}

bool is_init_signoff_line(std::string_view output) {
  const auto event = read_output_event(output);
  return event && event->type == envelope::TYPE_INIT_SIGNOFF;
}

bool is_pulse_trigger_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  // The raw line minus its LF is handed to the envelope check, not parsed as an event.
  return envelope::body_skips_event_wrap(output);
}

std::optional<FileDrop> parse_file_drop_event(std::string_view output) {
  const auto event = read_output_event(output);
  if (!event || event->type != envelope::TYPE_FILE_DROP) return std::nullopt;
  auto kind = event->attribute("kind");
  auto path = event->attribute("path");
  if (!kind || !path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  // Both attributes must be present, the kind must be one of the two words, and the path must name
  // a drop file of exactly that kind.
  if (!drop_files::names_drop_of_kind(*path, *kind)) return std::nullopt;
  return FileDrop{*kind, *path};
}

bool is_control_line(std::string_view output, std::string_view self_id) {
  // A signoff is accepted without a sender check, unlike the msg and file_drop cases below.
  if (is_init_signoff_line(output)) return true;
  const auto event = read_output_event(output);
  if (!event || !is_from(*event, self_id)) return false;
  // The same tests the two arms apply, so a line accepted here is one an arm dispatches and a line
  // refused here reaches the Psyche.
  if (event->type == envelope::TYPE_MSG) return is_fire_line(event->body) && parse_fire_echo_commune_now(event->body);
  return event->type == envelope::TYPE_FILE_DROP && parse_file_drop_event(output);
}

bool handle_fire_echo_commune_arm(const FireDispatcher& dispatcher, std::string_view output,
                                  std::string_view self_id) {
  const auto event = read_output_event(output);
  if (!event || event->type != envelope::TYPE_MSG || !is_fire_line(event->body)) return false;
  // Logged for any fire-shaped msg, before the sender is checked; the later lines log only the
  // output's length.
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  if (!is_from(*event, self_id)) {
    dispatcher.log_line(fmt::format("[FIRE-EC] not from Self (body_len={}); falling through to MSG dispatch",
                                    output.size()));
    return false;
  }
  auto fire = parse_fire_echo_commune_now(event->body);
  if (!fire) {
    dispatcher.log_line(fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                                    output.size()));
    return false;
  }
  // The logged fields are already constrained: a UUID shape, a boolean, and one of two source
  // words.
  dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                  fire->prior_uuid, fire->forward_to_self, fire->source));
  dispatcher.dispatch_force(fire->prior_uuid, fire->forward_to_self, fire->source);
  return true;
}

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& dispatcher, std::string_view output,
                                     std::string_view self_id) {
  const auto event = read_output_event(output);
  // Lines of any other type return Miss without a log line.
  if (!event || event->type != envelope::TYPE_FILE_DROP) return FileDropOutcome::Miss;
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  if (!is_from(*event, self_id)) {
    dispatcher.log_line(fmt::format("[FILE-DROP] not from Self (body_len={}); falling through to MSG dispatch",
                                    output.size()));
    return FileDropOutcome::Miss;
  }
  auto drop = parse_file_drop_event(output);
  if (!drop) {
    dispatcher.log_line(fmt::format("[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
                                    output.size()));
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->kind, drop->path));
  // The dispatcher's own outcome, Continue or BreakLoop, is passed back to the loop.
  return dispatcher.dispatch_drop(drop->kind, drop->path);
}

}  // namespace vesk::wrapper::control
