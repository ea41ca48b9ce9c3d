// What a hook hands back to the agent CLI on standard output. The host reads
// one document: plain text, or one JSON object whose hookSpecificOutput
// carries additionalContext (the only form it shows for PreToolUse). Text and
// JSON mixed, or two JSON objects, would reach the model as raw text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::hook_reply {

// The most text one hook hands the model, counted in bytes of UTF-8 (never
// fewer than the host's own count in UTF-16 code units). The host shows a
// hook's output inline up to 10,000 characters and replaces anything longer
// by a file path and a short preview, which the model rarely opens.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 9000;

// The most bytes the text can take in either form of a reply: as it is, or as
// a JSON string (a quote or backslash escaped takes two bytes, a control
// character up to six, a byte of broken UTF-8 the three of its replacement).
std::size_t worst_case_bytes(std::string_view text);

// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<text>}}
// compact, keys in that order, no line end.
std::string context_json(std::string_view event, std::string_view text);

// Writes all of the text to standard output; false when it could not.
bool print(std::string_view text);
// The context_json line with its line feed.
bool print_context(std::string_view event, std::string_view text);
// The bytes print_context writes for the text.
std::size_t printed_context_size(std::string_view event, std::string_view text);

}  // namespace vesk::hook_reply
