// The `live` family of commands.
#pragma once

#include "cli/commands.hpp"

namespace vesk::live {

int run(const cli::Live& args);

}  // namespace vesk::live
