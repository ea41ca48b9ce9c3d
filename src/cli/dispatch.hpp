// Hands a parsed command to the one handler that carries it out.
#pragma once

#include "cli/commands.hpp"

namespace vesk::cli {

// The handler's exit status.
int dispatch(const Commands& command);

}  // namespace vesk::cli
