// The plugin's SessionStart hook: gives the session's shell the $VESK, $LIVE
// and $VESK_SESSION_ID variables, keeps the session's perch record on the
// current session id, reorients a cleared or compacted session, and tells a
// new one which perches are already up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_input.hpp"
#include "road/hook_output.hpp"

namespace vesk::plugin_session_start {

// `vesk plugin-session-start`; always 0.
int run();

// Appends the VESK and LIVE export lines to CLAUDE_ENV_FILE; true when the
// file opened.
bool write_env_vars();
// Appends the VESK_SESSION_ID export line for the input's session id.
void write_session_id(const hook_input::Parsed& input);
// The session id the session's perch held before this start.
std::optional<std::string> snapshot_prior_session_id(const hook_input::Parsed& input, hook_output::PerchLookup& lookup);
// Points the session's perch record at the input's session id.
void refresh_info_json_session_id(const hook_input::Parsed& input, hook_output::PerchLookup& lookup);

// True when a text can stand between double quotes of an export line: none
// of '"', '\', '$', '`', CR or LF.
bool is_export_safe(std::string_view text);

}  // namespace vesk::plugin_session_start
