// The event envelope: the one home of its format. Every delivered message
// reaches its agent as one line on the standard output of `vesk poll`, an
// `<EVENT ...>...</EVENT>` envelope or a raw PULSE_TRIGGER line. Everything
// that writes an envelope or reads one goes through this module.
//
// Form: `<EVENT type="T" a="v" ...>body</EVENT>`, tag in upper case, `type`
// first, each value between double quotes.
//
// Types, with their attributes in order, and who composes them:
//   msg           type, from                      the poll, for a plain message
//   file_drop     type, kind, path, from          a Self's poll (body empty)
//   init_signoff  type, timestamp                 `live signoff`, the wrapper
//   echo_commune  type, from, timestamp, note     the echo-commune handler
//   commune       type, timestamp                 the wrapper, for its own turn
//
// Encoding:
// - Attribute values: "&" -> "&amp;" first, then "<" -> "&lt;", ">" -> "&gt;",
//   '"' -> "&quot;". A msg sender name also has its control characters (and
//   U+2028, U+2029) written as "&#xNN;" so that it cannot break the line.
// - Bodies: the attribute escape, then each LF -> "<br>". After the escape a
//   body's only raw "<" starts a "<br>" and its only raw "&" starts an entity,
//   so a "<br>" the user typed (now "&lt;br&gt;") never reads as a line break.
// - A finished envelope travels as a message body, and the poll passes it on
//   unwrapped only when it is one whole envelope from a sender allowed to send
//   that type to that perch (may_pass_unwrapped), and holds neither LF nor CR.
//   So what goes through the poll that way is escaped to one line: the bodies
//   of init_signoff (`live signoff`'s message) and echo_commune, and the
//   attribute values of file_drop (a project path may hold a line break), as
//   a msg body and with each CR as "&#xD;". A msg body keeps its CR, since the
//   poll composes that line itself; the wrapper's own envelopes (commune, and
//   init_signoff with a signoff drop's text) go straight to its session and
//   keep theirs.
// - The reader reverses all of it in one pass, in values and bodies alike:
//   "<br>" -> LF, "&#xD;" -> CR, "&lt;", "&gt;", "&quot;", and "&amp;" last
//   in effect, so "&amp;lt;" reads back as "&lt;". The tag and the type value
//   match in any letter case, except where the sender is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/protocol.hpp"

namespace vesk::envelope {

inline constexpr std::string_view TYPE_MSG = "msg";
inline constexpr std::string_view TYPE_FILE_DROP = "file_drop";
inline constexpr std::string_view TYPE_INIT_SIGNOFF = "init_signoff";
inline constexpr std::string_view TYPE_ECHO_COMMUNE = "echo_commune";
inline constexpr std::string_view TYPE_COMMUNE = "commune";

// ---- escapes

std::string event_attr_escape(std::string_view text);
// The body of a msg envelope: the attribute escape, then every LF as "<br>".
std::string event_body_escape(std::string_view text);
// Text that must stay on one line through the poll: as a msg body, and every
// CR as "&#xD;".
std::string one_line_escape(std::string_view text);
// Every escape above reversed, for an attribute value or a body.
std::string event_unescape(std::string_view text);

// ---- composing, one function per type

std::string compose_msg_event(std::string_view from, std::string_view body);
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);
// Body "Signoff initiated by Self", and "<br><br>FINAL COMMUNE:<br>" and the
// message as it is after it when a message is given (an empty one included).
// A message that is to pass through the poll is given one_line_escape'd.
std::string compose_init_signoff_payload(std::string_view timestamp, const std::optional<std::string>& message);
std::string compose_echo_commune_payload(std::string_view from, std::string_view timestamp, std::string_view note,
                                         std::string_view body);
std::string compose_commune_payload(std::string_view timestamp, std::string_view body);

// ---- reading

// Name and unescaped value, in the order of the tag.
using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Event {
  std::string type;
  Attributes attributes;
  std::string body;                                             // unescaped
  // The first attribute of that name, when it is not empty.
  std::optional<std::string> attribute(std::string_view name) const;
};

// An opening `<EVENT type="T"` (any letter case) anywhere in the text: how a
// control envelope is told apart before it is read.
bool has_event_opening(std::string_view text, std::string_view type);
// The first envelope of that type in the text, read whole: none when its
// opening tag is malformed or it has no closing tag.
std::optional<Event> read_event(std::string_view text, std::string_view type);
// The unescaped, non-empty `from` of the first "<EVENT " (that case exactly)
// opening tag, or none. Only that tag counts: a `from="` in another value or
// the body is no sender.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// The raw init_signoff opening anywhere, any case; not its escaped form.
bool is_init_signoff_envelope(std::string_view text);

// The text is exactly one envelope on one line, as the composers above write
// it: "<EVENT " and `type` first, no raw "<" or ">" inside the opening tag but
// a value's "<br>", a body in escaped form (its only "<" starts a "<br>", no
// raw ">" or '"' outside one) and "</EVENT>" at the very end. None for anything else, an
// envelope with text before or after it included.
std::optional<Event> read_whole_event(std::string_view text);

// ---- the poll's printer

// The text is already a complete envelope: starts with "<EVENT " and ends
// with "</EVENT>", exactly.
bool body_is_typed_event_envelope(std::string_view text);
// The text is a single-line pulse trigger, as a poll's own timer prints it.
// The poll never passes one on from the wire: a body that starts with
// "PULSE_TRIGGER" is wrapped like any other message.
bool body_skips_event_wrap(std::string_view text);

// Who may hand a perch a finished envelope that it receives as it is. The
// sender is the message's sender line (a frame's "__REPLY_TO__:" line or the
// spool row's sender); an envelope that names a sender (`from`) must name
// that one. Within one user (the listener refuses other users) the sender
// line is what tells the roles apart:
//   msg           from the sender it names, to any perch (a message put back
//                 into the spool reads as the same line)
//   init_signoff  to "<self>-psyche" from "<self>" only
//   file_drop     to "<self>-psyche" from "<self>" only
//   echo_commune  from "<self>-psyche" only, to "<self>" or "<self>-psyche"
//   commune, any other type: never
bool may_pass_unwrapped(const Event& event, std::string_view perch_id, std::string_view sender);

// The event line for one message that reached the perch (without its LF):
// the body as it is when it is one whole envelope that its sender may send
// this perch, otherwise the msg envelope that names the sender and escapes
// the body.
std::string render_event_line(std::string_view perch_id, const protocol::Message& message);

// The same line in three pieces, for a reader that renders a large body a
// slice at a time: `head`, the body (through event_body_escape when
// `escaped`, else as it stands), then `tail`. event_body_escape works byte
// by byte, so the escape of a slice is that slice of the escape.
struct LineShape {
  std::string head;
  bool escaped = true;
  std::string_view tail;
};
LineShape event_line_shape(std::string_view perch_id, const protocol::Message& message);
// What follows the body: "</EVENT>" after an escaped body, nothing after a
// body that is the whole line.
std::string_view line_tail(bool escaped);

// The event line of a message whose parts 1 to `next - 1` (of `of`) reached
// the reader's conversation already: the line's head (the sender, who is
// also the reply address, or a passed-on envelope's opening tag), a note
// that it continues that message, then the line from the byte `rest_at` of
// the message's body on. None when `rest_at` does not lie in the body past
// the head: the message then goes out whole.
std::optional<std::string> render_rest_line(std::string_view perch_id, const protocol::Message& message,
                                            size_t rest_at, size_t next, size_t of);

// Writes the line plus LF to standard output (fd 1), all of it, retrying
// interrupted writes. False when it could not be written completely, so the
// caller can leave the message pending.
bool emit_raw_line(std::string_view line);
bool emit_event_line(std::string_view perch_id, const protocol::Message& message);

}  // namespace vesk::envelope
