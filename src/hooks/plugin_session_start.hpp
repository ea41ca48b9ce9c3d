// The plugin's SessionStart hook: gives the session's shell the $VESK, $LIVE,
// $VESK_SESSION_ID and $VESK_TRANSCRIPT_PATH variables, links the session's
// perches to the session and to the host process now running it, reorients a
// cleared or compacted session, and tells a new or resumed one which perches
// are up.
#pragma once

#include <vector>

#include "hooks/hook_input.hpp"
#include "hooks/reorientation.hpp"
#include "road/hook_output.hpp"

namespace vesk::plugin_session_start {

// `vesk plugin-session-start`; always 0.
int run();

// Appends the VESK and LIVE export lines to CLAUDE_ENV_FILE; true when the
// file opened.
bool write_env_vars();
// Appends the VESK_SESSION_ID export line for the input's session id, and
// VESK_TRANSCRIPT_PATH with the session's transcript, so that a perch set up
// later in the session records both. An id holding '"', '\', '$', '`', CR or
// LF writes neither line.
void write_session_id(const hook_input::Parsed& input);
// Finds the session's perches (hook_output::session_perches; by their owner
// only for a cleared or compacted session) and links each to the input's
// session id, to the host process that runs this hook and to the session's
// transcript; a perch the session's end soft-stopped is taken back. A perch
// whose owner is another host process that still runs is left to it. Gives
// each perch linked as it was before: the session it followed, which the
// reorientation forwards to a live Self's Psyche.
std::vector<reorientation::SessionPerch> link_session_perches(const hook_input::Parsed& input,
                                                              hook_output::PerchLookup& lookup);

}  // namespace vesk::plugin_session_start
