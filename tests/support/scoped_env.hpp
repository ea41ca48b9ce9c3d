// Sets or removes environment variables for the length of a scope and puts
// the previous values back afterwards.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace vesk::test {

// Changes process environment variables through set() and unset(), recording each name's value
// from before its first change. The destructor writes those recorded values back, unsetting names
// that had none. Calls chain, since each returns *this.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }

  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    // Only the first change of a name is recorded. After set(A,"1").set(A,"2"), the destructor
    // still brings back A's original value.
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vesk::test
