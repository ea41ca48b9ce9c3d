#include "common/id_validate.hpp"

namespace vesk::id_validate {
namespace {

constexpr size_t kMaxBytes = 64;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string InvalidAgentId::message() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::optional<InvalidAgentId> validate_agent_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxBytes) return InvalidAgentId{std::string(id)};
  for (char c : id) {
    if (!allowed(c)) return InvalidAgentId{std::string(id)};
  }
  return std::nullopt;
}

}  // namespace vesk::id_validate
