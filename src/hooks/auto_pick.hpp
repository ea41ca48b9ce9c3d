// Offering the live-agent picker to a freshly started session: only for a
// start the user made by hand, never for a subagent, a Psyche, a handoff, an
// echo-commune run, a scripted or team session, or a session whose Claude
// process already has a perch. A session that is not offered sees nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_input.hpp"
#include "road/hook_output.hpp"

namespace vesk::auto_pick {

// Which of the five variables that rule the offer out are present (an empty
// value counts as present).
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // VESK_HANDOFF_CHILD
  bool trampoline_guard = false;  // ZNA_TRAMPOLINE_GUARD
  bool echo_commune = false;      // VESK_ECHO_COMMUNE
  bool skip_resume = false;       // VESK_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

  static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

// Never fails: unreadable input gives both fields absent.
AutoPickSourceInput parse_auto_pick_source_input(const hook_input::Parsed& input);

// True only for source "startup", no agent_type, none of the variables and no
// active perch on the parent Claude process. Pure.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool active_perch);

// "<zna-live-auto-pick>\n{question}\n</zna-live-auto-pick>", every '<' of the
// picker's JSON question written as the escape \u003c.
std::string auto_pick_block(std::string_view question);

// The auto-pick gate on the SessionStart input: the additionalContext text
// (the <zna-live-auto-pick> block) when the picker is to be offered, else
// none. It prints nothing itself: the handler puts the block and the resume
// text into one document. The block takes at most `max_bytes` (a long list
// of agents in the picker's question is shortened to fit).
std::optional<std::string> auto_pick_context(const hook_input::Parsed& input, hook_output::PerchLookup& lookup,
                                             std::size_t max_bytes);

}  // namespace vesk::auto_pick
