#include "common/utf8.hpp"

#include <cstdint>

namespace vesk::utf8 {
namespace {

// How a sequence that starts with `b0` goes on: how many continuation bytes
// follow, and the range of the first of them (the others lie in 80..BF);
// false for a byte that starts no sequence.
bool lead_rule(uint8_t b0, uint8_t& need, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b0 < 0x80) {
    need = 0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Length of the well-formed sequence that starts at s[i], or 0 when the bytes
// there are ill-formed; *bad receives how many bytes form the maximal
// ill-formed subpart in that case.
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  *bad = 1;
  uint8_t need = 0, lo = 0, hi = 0;
  if (!lead_rule(static_cast<uint8_t>(s[i]), need, lo, hi)) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    *bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool Checker::take_more(uint8_t byte) {
  if (need_ == 0) return lead_rule(byte, need_, lo_, hi_);
  if (byte < lo_ || byte > hi_) return false;
  --need_;
  lo_ = 0x80;
  hi_ = 0xBF;
  return true;
}

bool is_valid(std::string_view bytes) {
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vesk::utf8
