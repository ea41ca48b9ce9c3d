// The Psyche wrapper loop.
#pragma once

#include "cli/commands.hpp"

namespace vesk::wrapper {

int run_psyche_wrapper(const cli::Commands::PsycheWrapper& args);

}  // namespace vesk::wrapper
