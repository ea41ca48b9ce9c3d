#include "road/envelope.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace vesk::envelope {
namespace {

constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";
constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string event_attr_escape(std::string_view text) {
  std::string out = replace_all(text, "&", "&amp;");
  out = replace_all(out, "<", "&lt;");
  out = replace_all(out, ">", "&gt;");
  return replace_all(out, "\"", "&quot;");
}

std::string event_body_escape(std::string_view text) { return replace_all(event_attr_escape(text), "\n", "<br>"); }

std::string event_attr_unescape(std::string_view text) {
  std::string out = replace_all(text, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  const size_t open = text.find(EVENT_OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  // Walk the opening tag's attributes one by one: a `from="` inside another
  // attribute's value (a drop file's path, say) or in the body is no sender.
  size_t i = open + EVENT_OPEN.size();
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] == '>') return std::nullopt;
    const size_t eq = text.find("=\"", i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i, eq - i);
    if (name.find_first_of(" \t>\"") != std::string_view::npos) return std::nullopt;
    const size_t start = eq + 2;
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    if (name == "from") {
      if (end == start) return std::nullopt;
      return event_attr_unescape(text.substr(start, end - start));
    }
    i = end + 1;
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '>') return std::nullopt;
  }
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                     event_attr_escape(kind), event_attr_escape(path), event_attr_escape(from));
}

bool body_is_typed_event_envelope(std::string_view text) {
  return starts_with(text, EVENT_OPEN) && text.size() >= EVENT_CLOSE.size() &&
         text.substr(text.size() - EVENT_CLOSE.size()) == EVENT_CLOSE;
}

bool body_skips_event_wrap(std::string_view text) {
  return starts_with(text, PULSE_TRIGGER) && text.find('\n') == std::string_view::npos;
}

namespace {

// A sender name is outside input: control characters and the Unicode line and
// paragraph separators are written as character references, so that a name
// can neither break the event line nor drive the reader's terminal.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("&#x{:X};", c);
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA8") {
      out += "&#x2028;";
      i += 2;
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA9") {
      out += "&#x2029;";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_one_line(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::string render_event_line(const protocol::Message& message) {
  const std::string_view from = message.from;
  const std::string_view body = message.body;
  // A finished envelope or pulse line is passed through only when it is one
  // line; otherwise it is wrapped like any message, so one message is one line.
  if ((body_is_typed_event_envelope(body) || body_skips_event_wrap(body)) && is_one_line(body)) {
    return std::string(body);
  }
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", escape_controls(event_attr_escape(from)),
                     event_body_escape(body));
}

bool emit_raw_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  return fd::write_all(STDOUT_FILENO, out);
}

bool emit_event_line(const protocol::Message& message) {
  return emit_raw_line(render_event_line(message));
}

}  // namespace vesk::envelope
