// What a hook hands back to the agent CLI on standard output. The host reads
// one document: plain text, or one JSON object whose hookSpecificOutput
// carries additionalContext (the only form it shows for PreToolUse). Text and
// JSON mixed, or two JSON objects, would reach the model as raw text.
#pragma once

#include <string>
#include <string_view>

namespace vesk::hook_reply {

// {"hookSpecificOutput":{"hookEventName":<event>,"additionalContext":<text>}}
// compact, keys in that order, no line end.
std::string context_json(std::string_view event, std::string_view text);

// Writes all of the text to standard output; false when it could not.
bool print(std::string_view text);
// The context_json line with its line feed.
bool print_context(std::string_view event, std::string_view text);

}  // namespace vesk::hook_reply
