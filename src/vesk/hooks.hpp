// The PreToolUse, UserPromptSubmit, SubagentStart and SubagentStop hook handlers.
#pragma once

namespace vesk::hooks {

int run_check();
int run_prompt();
int run_subagent_start();
int run_subagent_stop();

}  // namespace vesk::hooks
