// Reorientation of a cleared or compacted session: the session's perch is
// pointed at the new session id, and a live Self's Psyche is asked for an echo
// commune of the session that went.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_input.hpp"
#include "road/hook_output.hpp"

namespace vesk::reorientation {

// True when the session was reoriented (the handler then stops).
bool inject_reorientation_if_needed(const hook_input::Parsed& input, const std::optional<std::string>& prior_session,
                                    hook_output::PerchLookup& lookup);
std::optional<std::string> resolve_agent_id_for_reorientation(hook_output::PerchLookup& lookup);
// Asks the Self's Psyche for an echo commune of the prior session.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session, std::string_view source);
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session, std::string_view source);
bool is_claude_uuid_shape(std::string_view text);

}  // namespace vesk::reorientation
