/*
 * Checks an agent id against the rule of 1 to 64 bytes from [A-Za-z0-9_-], returning the refused
 * text when it fails. Also tests whether text has the fixed 36-byte, dash-and-hex shape of a
 * session id.
 */
#include "common/id_validate.hpp"

namespace vesk::id_validate {
namespace {

constexpr size_t kMaxBytes = 64;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string InvalidAgentId::message() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::optional<InvalidAgentId> validate_agent_id(std::string_view id) {
  // An empty id and one of 65 bytes are both refused before any character is looked at.
  if (id.empty() || id.size() > kMaxBytes) return InvalidAgentId{std::string(id)};
  for (char c : id) {
    if (!allowed(c)) return InvalidAgentId{std::string(id)};
  }
  return std::nullopt;
}

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace vesk::id_validate
