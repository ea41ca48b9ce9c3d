// Session resume: tells a starting session which perches of its Claude
// process are already up (tagged blocks the host adds to the model's context),
// and the reorientation of a cleared or compacted session.
#pragma once

#include <string>
#include <string_view>

#include "road/hook_output.hpp"

namespace vesk::resume {

// `vesk session-resume`: reads its standard input to the end, then prints the
// active-perch blocks.
int run();

// The resume on input already read: the active-perch blocks.
void run_with_input(std::string_view input);
// The same text, for a caller that prints it inside another document.
std::string render_with_input(std::string_view input);

// Every block for every perch of this Claude process, in perch-name order;
// live perches are bumped in the project's agent-id file on the way.
void inject_active_perch_context();
std::string render_active_perch_context();
std::string render_active_perch_context(hook_output::PerchLookup& lookup);

void emit_active_perch_block(std::string_view id, bool live);
std::string active_perch_block(std::string_view id, bool live);
std::string psyche_context_block(std::string_view id, std::string_view payload);
std::string orphan_warning(std::string_view id);

// A perch name that may be printed into commands the model is told to run:
// it keeps the agent-id rule, a Psyche's "-psyche" suffix allowed.
bool is_printable_perch_name(std::string_view name);

// The perch records a numeric pid of a living process ("BUSY" and other text
// pids give false).
bool is_perch_pid_alive(std::string_view id);

// Prints one SessionStart context line reorienting the session to its perch.
void inject_reorientation(std::string_view id, bool live);
std::string reorientation_text(std::string_view id, bool live);

}  // namespace vesk::resume
