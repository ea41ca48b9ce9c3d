/*
 * Builds the one JSON object a hook prints and bounds its size. context_json nests the event and
 * text under hookSpecificOutput; print_context and printed_context_size both call it, so the
 * counted size always equals the bytes written plus the line feed.
 */
#include "hooks/hook_reply.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace vesk::hook_reply {

std::string context_json(std::string_view event, std::string_view text) {
  nlohmann::ordered_json inner;
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(text);
  nlohmann::ordered_json outer;
  outer["hookSpecificOutput"] = std::move(inner);
  // The replace handler turns bytes of broken UTF-8 into replacement characters instead of
  // throwing, and with ensure_ascii off valid UTF-8 passes through unescaped.
  return outer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::size_t worst_case_bytes(std::string_view text) {
  const std::size_t high_byte = utf8::is_valid(text) ? 1 : 3;
  std::size_t bytes = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      bytes += high_byte;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 2;
    } else {
      bytes += c < 0x20 ? 6 : 1;
    }
  }
  return bytes;
}

bool print(std::string_view text) { return fd::write_all(STDOUT_FILENO, text); }

bool print_context(std::string_view event, std::string_view text) {
  return print(context_json(event, text) + "\n");
}

std::size_t printed_context_size(std::string_view event, std::string_view text) {
  return context_json(event, text).size() + 1;
}

}  // namespace vesk::hook_reply
