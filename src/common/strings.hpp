// Small text helpers the whole tree shares. White space here is ASCII white
// space (space, TAB, LF, VT, FF, CR), what isspace() means in the "C" locale
// this tool runs in; letters are ASCII letters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::strings {

// Without the white space at its start, at its end, or at both ends.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Empty or white space only.
bool is_blank(std::string_view text);

// With the ASCII capitals lowered; every other byte as it was.
std::string ascii_lower(std::string_view text);

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);

// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Looks for a text in bytes that come in pieces (a file read a chunk at a
// time, a value decoded as it streams by): a match may span any number of
// pieces. Time linear in the bytes taken (Knuth-Morris-Pratt), memory four
// bytes for each byte of the text, whatever the bytes; the text (at most
// 4 GiB) must outlive the finder.
class Finder {
 public:
  explicit Finder(std::string_view text);
  // Takes more bytes; true once the text was found, in them or before.
  bool take(std::string_view bytes);
  bool found() const { return found_; }
  // Forgets the bytes taken: what comes next does not follow them.
  void restart();

 private:
  std::string_view text_;
  std::vector<uint32_t> border_;  // for each prefix, its longest proper border
  size_t matched_ = 0;
  bool found_ = false;
};

}  // namespace vesk::strings
