// Runs a child process with bounded waiting and captures what it writes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vesk::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when the child was killed or did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;
};

// argv[0] is the executable's path. Standard input is /dev/null. `env`
// entries are set on top of the current environment. A child still running
// at the deadline is killed by its pid and reported as timed out.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh directory (mkdtemp) removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vesk::test
