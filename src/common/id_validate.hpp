// The one rule an agent id must keep before it becomes a path, a registry row
// or a command-line value: 1 to 64 characters from [A-Za-z0-9_-].
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::id_validate {

// A refused id, holding the text exactly as it was given.
struct InvalidAgentId {
  std::string id;

  // "invalid agent_id '{}': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
  Error to_error() const { return Error(message(), ErrorKind::InvalidData); }
};

// Empty when the id keeps the rule, else the refusal. Nothing is trimmed or
// case-folded first.
std::optional<InvalidAgentId> validate_agent_id(std::string_view id);

// A Claude session id as the host writes it: 36 bytes, '-' at 8, 13, 18 and 23,
// ASCII hex digits (either case) elsewhere. Session ids name transcript files
// and travel as arguments, so nothing else is taken for one.
bool is_uuid_shape(std::string_view text);

}  // namespace vesk::id_validate
