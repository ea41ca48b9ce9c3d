#include "support/files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vesk::test {

namespace fs = std::filesystem;

void write_text_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace vesk::test
