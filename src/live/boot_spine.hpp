// The Spine supervisor and its hidden wrapper command.
#pragma once

#include "cli/commands.hpp"

namespace vesk::boot_spine {

int run_spine_wrapper(const cli::Commands::SpineWrapper& args);

}  // namespace vesk::boot_spine
