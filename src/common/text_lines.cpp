/*
 * Cuts the text into views of its lines, each ending at an LF, with a CR right before that LF
 * dropped.
 */
#include "common/text_lines.hpp"

namespace vesk::text_lines {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // Stopping once pos reaches the end means empty text gives no lines and a final LF adds no empty
  // line: "a" then LF gives just "a".
  while (pos < text.size()) {
    const std::size_t at = text.find('\n', pos);
    if (at == std::string_view::npos) {
      // The last line has no LF after it, so a CR at its end is kept.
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

}  // namespace vesk::text_lines
