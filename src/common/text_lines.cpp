#include "common/text_lines.hpp"

namespace vesk::text_lines {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find('\n', pos);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, at - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = at + 1;
  }
  return lines;
}

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

std::string_view trim_end(std::string_view text) {
  const auto end = text.find_last_not_of(kAsciiSpace);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  const auto begin = text.find_first_not_of(kAsciiSpace);
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

}  // namespace vesk::text_lines
