// `doctor [--fix]`: health checks of the home directory, the registry, the
// perches and their spools, and git.
#pragma once

#include <string>

namespace vesk::doctor {

struct Outcome {
  std::string text;  // one line per finding or repair, then a summary line
  int exit_code = 0;  // 0 when healthy or everything found was repaired
};

Outcome run(bool fix);

}  // namespace vesk::doctor
