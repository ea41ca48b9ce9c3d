// The poll and setup commands.
#pragma once

#include "cli/commands.hpp"

namespace vesk::poll {

int run_poll(const cli::Commands::Poll& args);
int run_setup(const cli::Commands::Setup& args);

}  // namespace vesk::poll
