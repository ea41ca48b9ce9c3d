/*
 * Builds and reads the one-line "<EVENT type=... ...>body</EVENT>" envelopes in which a perch's
 * messages are printed. Composers escape attribute values and bodies, and unescape undoes those
 * escapes in one pass. On output, event_line_shape decides for each message: a body that
 * read_whole_event accepts as one strict envelope, and that may_pass_unwrapped allows from that
 * sender to that perch, is printed as it stands. Anything else is wrapped as a msg event from its
 * sender. render_rest_line does the same for the remainder of a split message, adding a note on
 * the parts already delivered.
 */
#include "road/envelope.hpp"

#include <unistd.h>

#include <initializer_list>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/strings.hpp"

namespace vesk::envelope {
namespace {

constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";
constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";
constexpr std::string_view LINE_BREAK = "<br>";
constexpr std::string_view CARRIAGE_RETURN = "&#xD;";

bool equals_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strings::ascii_lower(a) == strings::ascii_lower(b);
}

bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_any_case(text.substr(0, prefix.size()), prefix);
}

// Tries every start position, comparing one lower-cased slice at a time; a needle longer than the
// text gives npos at once.
size_t find_any_case(std::string_view text, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (starts_with_any_case(text.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// One pass, so that nothing a replacement yields is read again: "&amp;lt;"
// gives "&lt;", and an escaped "&lt;br&gt;" gives "<br>", never a line break.
std::string unescape(std::string_view text) {
  struct Entity {
    std::string_view from;
    char to;
  };
  // Tried only at '&' or '<', in this order, and the first match wins; any other reference, such
  // as the "&#x9;" that escape_controls writes, stays as text.
  static constexpr Entity ENTITIES[] = {{"&lt;", '<'},      {"&gt;", '>'},      {"&quot;", '"'},
                                        {"&amp;", '&'},     {LINE_BREAK, '\n'}, {CARRIAGE_RETURN, '\r'}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Entity* hit = nullptr;
    if (text[i] == '&' || text[i] == '<') {
      for (const Entity& e : ENTITIES) {
        if (text.substr(i).starts_with(e.from)) {
          hit = &e;
          break;
        }
      }
    }
    if (hit == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(hit->to);
    i += hit->from.size();
  }
  return out;
}

// A sender name is outside input: control characters and the Unicode line and
// paragraph separators are written as character references, so that a name
// can neither break the event line nor drive the reader's terminal.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Example: a tab becomes "&#x9;" and an escape byte "&#x1B;"; each separator is matched by its
    // three bytes, and the index skips the last two.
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

struct EscapedAttribute {
  std::string_view name;
  std::string value;  // already escaped
};

// Neither the type nor the attribute names are escaped here; the values and the body must come in
// escaped already.
std::string compose(std::string_view type, std::initializer_list<EscapedAttribute> attributes,
                    std::string_view escaped_body) {
  std::string out = fmt::format("<EVENT type=\"{}\"", type);
  for (const auto& a : attributes) out += fmt::format(" {}=\"{}\"", a.name, a.value);
  out.append(">").append(escaped_body).append(EVENT_CLOSE);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first attribute of that name decides, so an empty one hides any later duplicate.
std::optional<std::string> non_empty_attribute(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key != name) continue;
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

struct OpeningTag {
  Attributes attributes;
  size_t end = 0;  // just past its '>'
};

// The opening tag that starts at `open` (its "<EVENT "), attribute by
// attribute, so that a `name="` inside another value is never taken for an
// attribute. None when it is malformed or not closed.
std::optional<OpeningTag> read_opening(std::string_view text, size_t open) {
  OpeningTag tag;
  size_t i = open + EVENT_OPEN.size();
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    // A name is whatever lies before the next "=\""; refusing blanks, '>' and quotes in it keeps
    // the search from reaching into a later tag or value.
    const size_t eq = text.find("=\"", i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i, eq - i);
    if (name.find_first_of(" \t>\"") != std::string_view::npos) return std::nullopt;
    const size_t start = eq + 2;
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    tag.attributes.emplace_back(std::string(name), unescape(text.substr(start, end - start)));
    i = end + 1;
    // After a value only a blank, '>' or the end of the text may follow; the end then fails on the
    // next pass.
    if (i < text.size() && !is_blank(text[i]) && text[i] != '>') return std::nullopt;
  }
}

// Where the first `<EVENT type="T"` (any letter case) starts, or npos.
size_t find_typed_opening(std::string_view text, std::string_view type) {
  // Requires type to be the first attribute, after exactly one space; the type itself is not
  // escaped.
  const std::string opening = fmt::format("{}type=\"{}\"", EVENT_OPEN, type);
  return find_any_case(text, opening, 0);
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
  // '&' goes first, so the '&' of each entity written after it is not escaped again.
  std::string out = strings::replace_all(text, "&", "&amp;");
  out = strings::replace_all(out, "<", "&lt;");
  out = strings::replace_all(out, ">", "&gt;");
  return strings::replace_all(out, "\"", "&quot;");
}

// Runs after the attribute escape, so a literal "<br>" in the text is already "&lt;br&gt;" and
// comes back as text, not as a line break.
std::string event_body_escape(std::string_view text) { return strings::replace_all(event_attr_escape(text), "\n", LINE_BREAK); }

std::string one_line_escape(std::string_view text) {
  return strings::replace_all(event_body_escape(text), "\r", CARRIAGE_RETURN);
}

std::string event_unescape(std::string_view text) { return unescape(text); }

namespace {

std::string msg_head(std::string_view from) {
  // Controls are escaped after the markup escape; the other order would turn the '&' of "&#x9;"
  // into "&amp;".
  std::string head = compose(TYPE_MSG, {{"from", escape_controls(event_attr_escape(from))}}, "");
  // Cuts the closing tag off an empty event, leaving just the opening tag with its type and from.
  head.resize(head.size() - EVENT_CLOSE.size());
  return head;
}

}  // namespace

std::string compose_msg_event(std::string_view from, std::string_view body) {
  return msg_head(from).append(event_body_escape(body)).append(EVENT_CLOSE);
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  // A project path may hold a line break; the poll passes the envelope on only
  // as one line.
  return compose(TYPE_FILE_DROP,
                 {{"kind", one_line_escape(kind)}, {"path", one_line_escape(path)}, {"from", one_line_escape(from)}},
                 "");
}

std::string compose_init_signoff_payload(std::string_view timestamp, const std::optional<std::string>& message) {
  std::string body = "Signoff initiated by Self";
  // The fixed lines are joined with a literal "<br>": with message "bye" the body is "Signoff
  // initiated by Self<br><br>FINAL COMMUNE:<br>bye".
  if (message) body.append(LINE_BREAK).append(LINE_BREAK).append("FINAL COMMUNE:").append(LINE_BREAK).append(*message);
  return compose(TYPE_INIT_SIGNOFF, {{"timestamp", event_attr_escape(timestamp)}}, body);
}

std::string compose_echo_commune_payload(std::string_view from, std::string_view timestamp, std::string_view note,
                                         std::string_view body) {
  return compose(TYPE_ECHO_COMMUNE,
                 {{"from", event_attr_escape(from)},
                  {"timestamp", event_attr_escape(timestamp)},
                  {"note", event_attr_escape(note)}},
                 one_line_escape(body));
}

std::string compose_commune_payload(std::string_view timestamp, std::string_view body) {
  return compose(TYPE_COMMUNE, {{"timestamp", event_attr_escape(timestamp)}}, event_body_escape(body));
}

std::optional<std::string> Event::attribute(std::string_view name) const {
  return non_empty_attribute(attributes, name);
}

bool has_event_opening(std::string_view text, std::string_view type) {
  return find_typed_opening(text, type) != std::string_view::npos;
}

std::optional<Event> read_event(std::string_view text, std::string_view type) {
  const size_t open = find_typed_opening(text, type);
  if (open == std::string_view::npos) return std::nullopt;
  auto tag = read_opening(text, open);
  if (!tag) return std::nullopt;
  const size_t close = find_any_case(text, EVENT_CLOSE, tag->end);
  if (close == std::string_view::npos) return std::nullopt;
  Event event;
  // A returned tag always holds the type attribute that find_typed_opening matched, so front() has
  // an element; text before the opening and after the first closing tag is ignored.
  event.type = tag->attributes.front().second;
  event.attributes = std::move(tag->attributes);
  event.body = unescape(text.substr(tag->end, close - tag->end));
  return event;
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  // Case-sensitive, and takes the first envelope of any type; an empty from counts as none.
  const size_t open = text.find(EVENT_OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  auto tag = read_opening(text, open);
  if (!tag) return std::nullopt;
  return non_empty_attribute(tag->attributes, "from");
}

bool is_init_signoff_envelope(std::string_view text) { return has_event_opening(text, TYPE_INIT_SIGNOFF); }

namespace {

bool is_one_line(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// A body as the escapes write it: its only "<" starts a "<br>", and no ">" or
// '"' stands outside one.
bool is_escaped_body(std::string_view body) {
  // Example: "a<br>b" passes, while "a<b", "x>y" and a body holding a quote fail; '&' may stand
  // anywhere.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '<') {
      if (!body.substr(i).starts_with(LINE_BREAK)) return false;
      i += LINE_BREAK.size() - 1;
    } else if (body[i] == '>' || body[i] == '"') {
      return false;
    }
  }
  return true;
}

// The attribute's value as it stands, the empty one included; none when the
// tag has no such attribute.
const std::string* raw_attribute(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// The perch is the Psyche perch of the agent whose Self is `self`.
bool is_psyche_perch_of(std::string_view perch, std::string_view self) {
  // Example: self "ab" owns only "ab-psyche"; an empty self owns nothing, not even "-psyche".
  return !self.empty() && perch.size() == self.size() + PSYCHE_SUFFIX.size() && perch.starts_with(self) &&
         perch.ends_with(PSYCHE_SUFFIX);
}

}  // namespace

std::optional<Event> read_whole_event(std::string_view text) {
  // Strict: the whole text must be one envelope on one line, opened and closed in this exact
  // letter case, with type as its first attribute.
  if (!text.starts_with(EVENT_OPEN) || !text.ends_with(EVENT_CLOSE) || !is_one_line(text)) return std::nullopt;
  auto tag = read_opening(text, 0);
  if (!tag || tag->attributes.empty() || tag->attributes.front().first != "type") return std::nullopt;
  const size_t close = text.size() - EVENT_CLOSE.size();
  if (tag->end > close) return std::nullopt;
  // An attribute value may hold a line break, written "<br>"; no other "<"
  // or ">" stands in the opening tag.
  const std::string opening = strings::replace_all(text.substr(0, tag->end), LINE_BREAK, "");
  // Once the "<br>"s are removed, the '<' at 0 must be the only one and the first '>' the last
  // character, so an opening such as <EVENT type="x" a="<b>"> is refused.
  if (opening.find('<', 1) != std::string::npos || opening.find('>') != opening.size() - 1) return std::nullopt;
  const std::string_view body = text.substr(tag->end, close - tag->end);
  if (!is_escaped_body(body)) return std::nullopt;
  Event event;
  event.type = tag->attributes.front().second;
  event.attributes = std::move(tag->attributes);
  event.body = unescape(body);
  return event;
}

bool may_pass_unwrapped(const Event& event, std::string_view perch_id, std::string_view sender) {
  const std::string* from = raw_attribute(event.attributes, "from");
  // raw_attribute is used here, so an empty from still counts as present and must equal the
  // sender; a type not listed below always gets wrapped.
  if (from != nullptr && *from != sender) return false;
  if (event.type == TYPE_MSG) return from != nullptr;
  // Example with sender "ab": init_signoff and file_drop pass only to perch "ab-psyche";
  // echo_commune from "ab-psyche" passes to perch "ab" or to "ab-psyche" itself.
  if (event.type == TYPE_INIT_SIGNOFF) return is_psyche_perch_of(perch_id, sender);
  if (event.type == TYPE_FILE_DROP) return from != nullptr && is_psyche_perch_of(perch_id, sender);
  if (event.type == TYPE_ECHO_COMMUNE) {
    return from != nullptr && sender.ends_with(PSYCHE_SUFFIX) &&
           (sender == perch_id || is_psyche_perch_of(sender, perch_id));
  }
  return false;
}

bool body_is_typed_event_envelope(std::string_view text) {
  // A check of the text's shape only: nothing between the two ends is read.
  return text.starts_with(EVENT_OPEN) && text.size() >= EVENT_CLOSE.size() &&
         text.substr(text.size() - EVENT_CLOSE.size()) == EVENT_CLOSE;
}

bool body_skips_event_wrap(std::string_view text) {
  return text.starts_with(PULSE_TRIGGER) && text.find('\n') == std::string_view::npos;
}

std::string render_event_line(std::string_view perch_id, const protocol::Message& message) {
  const LineShape shape = event_line_shape(perch_id, message);
  // A passed-on envelope is printed byte for byte; read_whole_event has already made sure it is
  // one line.
  if (!shape.escaped) return message.body;
  return shape.head + event_body_escape(message.body) + std::string(shape.tail);
}

LineShape event_line_shape(std::string_view perch_id, const protocol::Message& message) {
  // Only the poll's own timer prints a pulse trigger; one that arrives is a
  // message like any other, and so is an envelope its sender may not send.
  if (auto event = read_whole_event(message.body); event && may_pass_unwrapped(*event, perch_id, message.from)) {
    return LineShape{{}, false, line_tail(false)};
  }
  return LineShape{msg_head(message.from), true, line_tail(true)};
}

std::optional<std::string> render_rest_line(std::string_view perch_id, const protocol::Message& message,
                                            size_t rest_at, size_t next, size_t of) {
  const std::string_view body = message.body;
  // Refused when the part numbers are out of order or the cut lies past the end of the body.
  if (next < 2 || of < next || rest_at > body.size()) return std::nullopt;
  // Example: next 2 of 3 gives "its part 1 of 3", and next 4 of 5 gives "its parts 1-3 of 5".
  const std::string note =
      next == 2 ? fmt::format("[the rest of a message: its part 1 of {} reached this conversation earlier] ", of)
                : fmt::format("[the rest of a message: its parts 1-{} of {} reached this conversation earlier] ",
                              next - 1, of);
  const LineShape shape = event_line_shape(perch_id, message);
  if (shape.escaped) return shape.head + note + event_body_escape(body.substr(rest_at)) + std::string(shape.tail);
  // A passed-on envelope's opening tag holds no raw ">" (read_whole_event).
  const size_t open_end = body.find('>');
  // The note goes right after the envelope's opening tag and the rest stays raw; a cut that falls
  // inside the tag is refused.
  if (open_end == std::string_view::npos || rest_at <= open_end) return std::nullopt;
  return std::string(body.substr(0, open_end + 1)) + note + std::string(body.substr(rest_at));
}

std::string_view line_tail(bool escaped) { return escaped ? EVENT_CLOSE : std::string_view(); }

bool emit_raw_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  // The newline goes into the same buffer, so the line and its end reach write_all together.
  out.append(line).push_back('\n');
  return fd::write_all(STDOUT_FILENO, out);
}

bool emit_event_line(std::string_view perch_id, const protocol::Message& message) {
  return emit_raw_line(render_event_line(perch_id, message));
}

}  // namespace vesk::envelope
