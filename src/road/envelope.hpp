// The event stream of `vesk poll`: every delivered message becomes one line on
// standard output, an `<EVENT ...>...</EVENT>` envelope or a raw PULSE_TRIGGER
// line. These functions build, recognise and read those envelopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.hpp"

namespace vesk::envelope {

// '&', '<', '>' and '"' as entities, ampersand first.
std::string event_attr_escape(std::string_view text);
// The attribute escape, then every LF as "<br>" (CR stays).
std::string event_body_escape(std::string_view text);
// Reverses the attribute escape: "&lt;", "&gt;", "&quot;", and "&amp;" last,
// so "&amp;lt;" reads back as "&lt;".
std::string event_attr_unescape(std::string_view text);

// The unescaped, non-empty `from` value after the first "<EVENT ", or none.
std::optional<std::string> parse_event_from_attr(std::string_view text);

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

// The text is already a complete envelope: starts with "<EVENT " and ends
// with "</EVENT>", exactly.
bool body_is_typed_event_envelope(std::string_view text);
// The text is a single-line pulse trigger, printed as it is. A body that
// starts with "PULSE_TRIGGER" but holds an LF would forge a second line in the
// stream, so it is wrapped like any other message.
bool body_skips_event_wrap(std::string_view text);

// The event line for one received message (without its LF): the body as it
// is when it is an envelope or a pulse trigger, otherwise a msg envelope that
// names the sender.
std::string render_event_line(const protocol::Message& message);

// Writes the line plus LF to standard output (fd 1), all of it, retrying
// interrupted writes. False when it could not be written completely, so the
// caller can leave the message pending.
bool emit_raw_line(std::string_view line);
bool emit_event_line(const protocol::Message& message);

}  // namespace vesk::envelope
