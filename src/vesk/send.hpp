// The send, ring and reply commands.
#pragma once

#include "cli/commands.hpp"

namespace vesk::send {

int run_send(const cli::Commands::Send& args);
int run_ring(const cli::Commands::Ring& args);
int run_reply(const cli::Commands::Reply& args);

}  // namespace vesk::send
