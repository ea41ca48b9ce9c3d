// The Touch health-check loop.
#pragma once

#include "cli/commands.hpp"

namespace vesk::touch_loop {

int run(const cli::Commands::TouchWrapper& args);

}  // namespace vesk::touch_loop
