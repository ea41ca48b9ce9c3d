// The hooks the agent CLI runs around a session's work: PreToolUse and Stop
// (`hook-check`, which dispatches on the input's hook_event_name),
// UserPromptSubmit (`hook-prompt`), SubagentStart and SubagentStop. The first
// two hand a session the messages waiting in its perch's spool when no stream
// poll is there to deliver them, as many as one hook's reply shows (see
// hooks/handout); the rest go out at the next hooks. Each reads all its
// input, ends 0 on every road, and prints nothing when it has nothing to say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hooks/handout_settle.hpp"
#include "hooks/hook_input.hpp"

namespace vesk::hooks {

int run_check();
int run_prompt();
// A subagent must not take its parent's messages: these read and say nothing.
int run_subagent_start();
int run_subagent_stop();

// Settles the session's awaiting hand-out, if any, at the end of a turn
// (Stop, StopFailure) or of the session (SessionEnd), handing nothing out
// (see hooks/handout_settle). Never throws.
void settle_at_end(const hook_input::Parsed& input, handout_settle::Moment moment);

// How a session's perch is found: `Adopting` as a prompt's or a tool call's
// hook does (a session new to its host process takes the process's perches
// over), `Recorded` only among the perches recorded under the session,
// `Cached` only as the session cache names it.
enum class Find { Adopting, Recorded, Cached };

// The session's own perch, found by the input's session_id, when this host
// process may take its messages: it owns the perch (pid and start time), or
// the owner has ended. None when the event comes from a subagent, whose
// parent's messages are not its own.
std::optional<std::string> session_perch(const hook_input::Parsed& input, Find find = Find::Adopting);

}  // namespace vesk::hooks
