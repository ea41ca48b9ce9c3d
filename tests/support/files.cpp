/*
 * Whole-file helpers that read and write in binary mode, so text passes through byte for byte, and
 * a count of substring occurrences.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vesk::test {

namespace fs = std::filesystem;

void write_text_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream closes at the end of this scope, so its data is flushed before the chmod.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, because the stream iterator starts at its
  // end.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_in(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again one past each match counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace vesk::test
