/*
 * ScratchDir creates a prefixed mkdtemp directory and removes it recursively on destruction,
 * ignoring errors. EnvGuard saves one variable before changing it and restores it later.
 * write_text_file writes a file after creating its parent directories.
 */
#include "support/scratch_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vesk::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // had_old_ keeps a variable set to the empty string apart from an unset one, so restoring sets
    // it back instead of unsetting it.
    had_old_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

EnvGuard::~EnvGuard() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_text_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace vesk::testing
