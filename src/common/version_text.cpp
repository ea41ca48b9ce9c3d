/*
 * Parses and checks "X.Y.Z" version text. three_parts splits the text at its dots and refuses any
 * other number of parts. parse then turns each part into an unsigned 32-bit number, and is_plain
 * only checks that each part is all digits.
 */
#include "common/version_text.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace vesk::version_text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The three parts, or none when the text has another number of them.
std::optional<std::array<std::string_view, 3>> three_parts(std::string_view text) {
  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    parts[i] = text.substr(0, dot);
    text = i == 2 ? std::string_view() : text.substr(dot + 1);
  }
  return parts;
}

bool all_digits(std::string_view part) { return !part.empty() && std::all_of(part.begin(), part.end(), is_digit); }

}  // namespace

std::optional<Triple> parse(std::string_view text, Sign sign) {
  const auto parts = three_parts(text);
  if (!parts) return std::nullopt;
  Triple v{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view p = (*parts)[i];
    if (sign == Sign::PlusAllowed && p.starts_with('+')) p.remove_prefix(1);
    if (!all_digits(p)) return std::nullopt;
    // from_chars reports a part above 4294967295 as an error, so an overflowing part rejects the
    // whole text.
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return v;
}

bool is_plain(std::string_view text) {
  const auto parts = three_parts(text);
  return parts && std::all_of(parts->begin(), parts->end(), all_digits);
}

// A VESK_VERSION that does not parse gives {0,0,0} rather than an error.
Triple running() { return parse(VESK_VERSION).value_or(Triple{}); }

}  // namespace vesk::version_text
