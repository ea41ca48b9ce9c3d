#include "hooks/hook_reply.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"

namespace vesk::hook_reply {

std::string context_json(std::string_view event, std::string_view text) {
  nlohmann::ordered_json inner;
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(text);
  nlohmann::ordered_json outer;
  outer["hookSpecificOutput"] = std::move(inner);
  return outer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool print(std::string_view text) { return fd::write_all(STDOUT_FILENO, text); }

bool print_context(std::string_view event, std::string_view text) {
  return print(context_json(event, text) + "\n");
}

}  // namespace vesk::hook_reply
