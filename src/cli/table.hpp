// The top-level commands of vesk, one row each, in the order of the help, and
// the command tree that the parser walks from `vesk` down.
#pragma once

#include <vector>

#include "cli/grammar.hpp"

namespace vesk::cli::table {

// The 29 commands, `live` among them with the family of live_table.hpp.
// Built once.
const std::vector<grammar::CommandSpec>& rows();

// `vesk` itself: its about text, its version, and the rows as its commands.
const grammar::CommandSpec& command_tree();

}  // namespace vesk::cli::table
