// The cleanup-session command.
#pragma once

#include "cli/commands.hpp"

namespace vesk::cleanup {

int run(const cli::Commands::CleanupSession& args);

}  // namespace vesk::cleanup
