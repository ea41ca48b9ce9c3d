// A git identity for tests that commit with the real git: the author and
// committer come from variables, and no user or system configuration is read.
#pragma once

#include "support/scoped_env.hpp"

namespace vesk::test {

class ScopedGitIdentity {
 public:
  ScopedGitIdentity() {
    env_.set("GIT_AUTHOR_NAME", "vesk test")
        .set("GIT_AUTHOR_EMAIL", "test@vesk.invalid")
        .set("GIT_COMMITTER_NAME", "vesk test")
        .set("GIT_COMMITTER_EMAIL", "test@vesk.invalid")
        .set("GIT_CONFIG_GLOBAL", "/dev/null")
        .set("GIT_CONFIG_NOSYSTEM", "1");
  }

 private:
  ScopedEnv env_;
};

}  // namespace vesk::test
