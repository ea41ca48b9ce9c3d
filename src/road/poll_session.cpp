/*
 * Resolves the poll's conversation id (the named one, else VESK_SESSION_ID, else empty) and its
 * transcript path, which is given only when it belongs to that same conversation.
 */
#include "road/poll_session.hpp"

#include <cstdlib>

namespace vesk::poll_session {

std::string conversation(const std::optional<std::string>& named) {
  if (named) return *named;
  const char* env = std::getenv("VESK_SESSION_ID");
  return env ? env : "";
}

std::filesystem::path transcript(const std::optional<std::string>& named, std::string_view conversation) {
  const char* session = std::getenv("VESK_SESSION_ID");
  const char* transcript = std::getenv("VESK_TRANSCRIPT_PATH");
  // The transcript path is given only when the named id, if any, and the conversation both equal
  // VESK_SESSION_ID; otherwise an empty path.
  if (conversation.empty() || session == nullptr || transcript == nullptr || conversation != session) return {};
  if (named && *named != session) return {};
  std::filesystem::path path(transcript);
  // A relative transcript path also yields an empty path.
  return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace vesk::poll_session
