// The commands of the `live` family, one row each, in the order of the help.
#pragma once

#include <vector>

#include "cli/grammar.hpp"

namespace vesk::cli::live_table {

// Built once.
const std::vector<grammar::CommandSpec>& rows();

}  // namespace vesk::cli::live_table
