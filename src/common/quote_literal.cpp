#include "common/quote_literal.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vesk::quote_literal {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

// Non-printable (Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs but the space) and
// Grapheme_Extend code points; see scripts/gen-unicode-escapes.
constexpr Range ESCAPED[] = {
#include "common/unicode_escapes.inc"
};

// upper_bound needs ESCAPED sorted and non-overlapping. The range before the result is the last
// one with first <= cp, and cp is escaped only when it is also <= that range's last.
bool needs_escape(uint32_t cp) {
  auto it = std::upper_bound(std::begin(ESCAPED), std::end(ESCAPED), cp,
                             [](uint32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(ESCAPED)) return false;
  --it;
  return cp <= it->last;
}

// Decodes one code point of well-formed UTF-8 at `i` and advances past it.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The input is already valid UTF-8, so the lead byte alone gives the length and continuation
  // bytes are not checked.
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += static_cast<size_t>(len);
  return cp;
}

}  // namespace

std::string quote(std::string_view utf8_text) {
  const std::string text = utf8::is_valid(utf8_text) ? std::string(utf8_text) : utf8::lossy(utf8_text);
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace vesk::quote_literal
