// A fresh private directory under $TMPDIR (mkdtemp), removed with everything
// in it when the value goes away.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vesk-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) one environment variable of this process and restores the
// earlier value when the guard goes away.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);  // value nullptr: unset
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// Writes a file (creating its directories) and optionally marks it executable.
void write_text_file(const std::filesystem::path& path, const std::string& text, bool executable = false);

}  // namespace vesk::testing
