// The one UTF-8 validator and lossy decoder of the project.
#pragma once

#include <string>
#include <string_view>

namespace vesk::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as the Unicode standard recommends.
std::string lossy(std::string_view bytes);

}  // namespace vesk::utf8
