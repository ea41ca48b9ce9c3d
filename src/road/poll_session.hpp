// Which agent session a poll runs in, as its shell tells it: the hooks of
// that session may have handed out the first parts of a message, and its
// transcript shows which of them the conversation still holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::poll_session {

// The session's id: the one named on the command line, else the shell's
// (set at every SessionStart, a clear's included); empty outside a session.
std::string conversation(const std::optional<std::string>& named);

// That session's transcript as its shell has it beside the id; none for a
// session named on the command line that is not the shell's, or a path
// that is not absolute.
std::filesystem::path transcript(const std::optional<std::string>& named, std::string_view conversation);

}  // namespace vesk::poll_session
