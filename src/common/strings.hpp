// Small text helpers the whole tree shares. White space here is ASCII white
// space (space, TAB, LF, VT, FF, CR), what isspace() means in the "C" locale
// this tool runs in; letters are ASCII letters.
#pragma once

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

}  // namespace vesk::strings
