/*
 * version-remind ignores its arguments, prints a not-available note to stderr and returns exit
 * status 1.
 */
#include "vesk/version_changelog.hpp"

#include <cstdio>

namespace vesk::version_changelog {

int run_version_remind(const cli::Commands::VersionRemind&) {
  std::fputs("vesk: 'version-remind' is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vesk::version_changelog
