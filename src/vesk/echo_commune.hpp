// The echo-commune handler.
#pragma once

#include "cli/commands.hpp"

namespace vesk::echo_commune {

int run(const cli::Commands::EchoCommune& args);

}  // namespace vesk::echo_commune
