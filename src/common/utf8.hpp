// The one UTF-8 validator and lossy decoder of the project.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Checks bytes that come one at a time (a text that arrives in pieces) by
// the rule of is_valid, holding nothing of them.
class Checker {
 public:
  // False once the bytes taken so far cannot begin well-formed UTF-8.
  bool take(uint8_t byte) { return (need_ == 0 && byte < 0x80) || take_more(byte); }
  // No sequence is left open.
  bool complete() const { return need_ == 0; }

 private:
  bool take_more(uint8_t byte);

  uint8_t need_ = 0;  // continuation bytes still owed
  uint8_t lo_ = 0x80;  // the range the next one must lie in
  uint8_t hi_ = 0xBF;
};

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as the Unicode standard recommends.
std::string lossy(std::string_view bytes);

}  // namespace vesk::utf8
