/*
 * Trims ASCII white space, lowers ASCII capitals, tests prefixes, replaces and joins text, and
 * finds a text in streamed bytes. The Finder builds a Knuth-Morris-Pratt border table once, in its
 * constructor. take() keeps the count of matched bytes between calls, so a match may span pieces;
 * restart() clears that count.
 */
#include "common/strings.hpp"

#include <algorithm>

namespace vesk::strings {
namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

}  // namespace

std::string_view trim_start(std::string_view text) {
  const auto begin = text.find_first_not_of(kAsciiSpace);
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
  const auto end = text.find_last_not_of(kAsciiSpace);
  // end + 1 keeps the last byte that is not white space: for "ab \n", end is 1 and the view is
  // "ab".
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view trim(std::string_view text) { return trim_start(trim_end(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  // The search resumes past each match, so matches never overlap: "aaa" with "aa" replaced by "x"
  // gives "xa".
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A text too long for 32-bit entries gets an empty table, so take() never finds it. For "abab" the
// table is 0,0,1,2.
Finder::Finder(std::string_view text) : text_(text), border_(text.size() <= UINT32_MAX ? text.size() : 0) {
  for (size_t i = 1, k = 0; i < border_.size(); ++i) {
    while (k > 0 && text_[i] != text_[k]) k = border_[k - 1];
    if (text_[i] == text_[k]) ++k;
    border_[i] = static_cast<uint32_t>(k);
  }
  restart();
}

void Finder::restart() {
  matched_ = 0;
  // An empty text is in any bytes; one too long for the table is in none.
  found_ = text_.empty();
}

bool Finder::take(std::string_view bytes) {
  if (found_ || border_.empty()) return found_;
  for (const char c : bytes) {
    while (matched_ > 0 && c != text_[matched_]) matched_ = border_[matched_ - 1];
    if (c == text_[matched_] && ++matched_ == text_.size()) return found_ = true;
  }
  return false;
}

}  // namespace vesk::strings
