// Reorientation of a cleared or compacted session: the session's perches,
// already pointed at the new session id, are named to it again, and a live
// Self's Psyche is asked for an echo commune of the session that went.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/hook_input.hpp"
#include "road/hook_output.hpp"

namespace vesk::reorientation {

// A perch of the starting session, as the start found it before it linked
// the perch to the session: the session the perch followed until now.
struct SessionPerch {
  std::string id;
  std::string prior_session;
  bool live = false;
};

// True when the session was reoriented (the handler then stops). `perches`
// are the session's perches that the start linked; without any, the perch
// is looked up as resolve_agent_id_for_reorientation says.
bool inject_reorientation_if_needed(const hook_input::Parsed& input, const std::vector<SessionPerch>& perches,
                                    hook_output::PerchLookup& lookup);
std::optional<std::string> resolve_agent_id_for_reorientation(hook_output::PerchLookup& lookup);
// Asks the Self's Psyche for an echo commune of the prior session, when the
// Psyche's perch exists and is up.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session, std::string_view source);
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session, std::string_view source);
bool is_claude_uuid_shape(std::string_view text);

}  // namespace vesk::reorientation
