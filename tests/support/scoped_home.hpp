// A fresh temporary directory set as ZNA_HOME for the lifetime of the object;
// the previous value is restored and the directory removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::test {

class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace vesk::test
