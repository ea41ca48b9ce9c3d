// The perch management commands: list, whoami, stop, list-working, doctor,
// klv-setup, reboot, and the deprecated signoff and stash.
#pragma once

#include "cli/commands.hpp"

namespace vesk::perch_commands {

int run_list(const cli::Commands::List& args);
int run_whoami();
int run_stop(const cli::Commands::Stop& args);
int run_list_working(const cli::Commands::ListWorking& args);
int run_doctor(const cli::Commands::Doctor& args);
int run_klv_setup();
int run_reboot(const cli::Commands::Reboot& args);
int run_signoff(const cli::Commands::Signoff& args);
int run_stash(const cli::Commands::Stash& args);

}  // namespace vesk::perch_commands
