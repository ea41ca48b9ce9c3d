// How the live commands take the agent they act on: an id from the command
// line is checked before it becomes a path or a child's argument, and an
// absent id means the calling session's own live perch. Refusals are one
// tagged line on standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::live::live_ids {

// The error text for an id that may not be used, or none when it may. An id
// that becomes an argument of a started process (`as_argument`) must not
// begin with '-': the child would read it as an option.
std::optional<std::string> id_problem(std::string_view id, bool as_argument = false);

// The error text when the id names a perch that serves another agent: its
// Psyche, Spine or Touch ("<agent>-psyche", "-spine", "-touch"), or a perch
// recorded in one of those states. Such an id is no agent of its own, and
// starting one would take that perch over.
std::optional<std::string> role_perch_problem(std::string_view id);

// True when the id may be used; otherwise prints "<tag>: <problem>".
bool check_id(std::string_view tag, std::string_view id, bool as_argument = false);

// The given id (checked), else the calling session's own live perch; none
// after printing "<tag>: ..." when neither is there.
std::optional<std::string> resolve_self_id(std::string_view tag, const std::optional<std::string>& given);

// "<tag>: <message>" on standard error.
void print_error(std::string_view tag, std::string_view message);

// Standard input, read to its end (bounded); none when it cannot be read.
std::optional<std::string> read_stdin();

// A command's free text: its words joined by spaces, else standard input.
// None after "<tag>: ..." naming `what` when it cannot be read or is not
// valid UTF-8.
std::optional<std::string> read_text(std::string_view tag, std::string_view what,
                                     const std::vector<std::string>& words = {});

// "<self id>-psyche"
std::string psyche_id(std::string_view self_id);

}  // namespace vesk::live::live_ids
