/*
 * Makes a fresh mkdtemp directory and points ZNA_HOME at it. The destructor puts back the earlier
 * ZNA_HOME, or unsets it if there was none, and then removes the directory and its contents.
 */
#include "support/scoped_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vesk::test {

ScopedHome::ScopedHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* old = std::getenv("ZNA_HOME")) previous_ = old;
  ::setenv("ZNA_HOME", path_.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (previous_) {
    ::setenv("ZNA_HOME", previous_->c_str(), 1);
  } else {
    ::unsetenv("ZNA_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vesk::test
