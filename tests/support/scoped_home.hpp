// A fresh temporary directory set as ZNA_HOME for the lifetime of the object;
// the previous value is restored and the directory removed afterwards.
#pragma once

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

class ScopedHome {
 public:
  // A host session's CLAUDE_PID would name the test runner's host as the
  // owner of every perch a hook looks up.
  ScopedHome() {
    env_.set("ZNA_HOME", dir_.path().string());
    env_.unset("CLAUDE_PID");
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;  // declared last: ZNA_HOME is restored before the directory goes
};

}  // namespace vesk::test
