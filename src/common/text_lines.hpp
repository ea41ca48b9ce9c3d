// Reading a text file line by line the way editors write it: a line ends at
// LF, a CR right before that LF ends with it, and a final LF adds no empty
// line. A CR anywhere else stays in its line.
#pragma once

#include <string_view>
#include <vector>

namespace vesk::text_lines {

// Views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text);

}  // namespace vesk::text_lines
