// The version-changelog reminder and the deprecated version-remind command.
#pragma once

#include "cli/commands.hpp"

namespace vesk::version_changelog {

int run_version_remind(const cli::Commands::VersionRemind& args);

}  // namespace vesk::version_changelog
