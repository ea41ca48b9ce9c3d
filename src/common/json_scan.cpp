#include "common/json_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/json_stream.hpp"

namespace vesk::json_scan {
namespace {

bool ends_value(char c) {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r';
}

// The end of the string token that opens at `at` (after its closing quote);
// none when it is not closed.
std::optional<size_t> string_end(std::string_view text, size_t at) {
  for (size_t end = at + 1;;) {
    end = text.find_first_of("\"\\", end);
    if (end == std::string_view::npos) return std::nullopt;
    if (text[end] == '"') return end + 1;
    end += 2;  // an escape and the character it escapes
  }
}

// The capacity a string reaches as it grows by doubling to hold n bytes.
size_t grown_string(size_t n) {
  size_t capacity = 15;
  while (capacity < n) capacity *= 2;
  return capacity;
}

}  // namespace

Scan scan(std::string_view text) {
  Scan out;
  size_t strings = 0;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '"') {
      const auto end = string_end(text, at);
      const size_t until = end.value_or(text.size());
      if (end && until - at > LONG_STRING) {
        out.long_strings.push_back({at, until, strings});
      } else {
        out.longest_string = std::max(out.longest_string, until - at);
      }
      ++strings;
      at = until;
    } else if (ends_value(text[at])) {
      ++at;
    } else {
      size_t end = at;
      while (end < text.size() && !ends_value(text[end])) ++end;
      out.longest_other = std::max(out.longest_other, end - at);
      at = end;
    }
  }
  return out;
}

size_t parser_bytes(const Scan& scan, size_t (*allocated)(size_t)) {
  // The token's bytes: a vector that doubles, its old storage held while it
  // is copied, and that keeps its size until the parse ends.
  const size_t raw = std::bit_ceil(std::max<size_t>(1, std::max(scan.longest_string, scan.longest_other)));
  size_t bytes = allocated(raw) + allocated(raw / 2);
  // The value: a string's goes to the document (charged there) once its
  // growth, the old storage held while it is copied, is done; a number's
  // stays with the parser.
  bytes += allocated(grown_string(scan.longest_string) / 2);
  bytes += allocated(grown_string(scan.longest_other)) + allocated(grown_string(scan.longest_other) / 2);
  return bytes;
}

std::optional<std::string> decode_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  std::string out;
  out.reserve(token.size() - 2);
  json_stream::StringDecoder decoder;
  for (size_t at = 1; at < token.size(); ++at) {
    switch (decoder.take(token[at], out)) {
      case json_stream::StringDecoder::Step::More: continue;
      case json_stream::StringDecoder::Step::End:
        if (at + 1 != token.size()) return std::nullopt;
        return out;
      case json_stream::StringDecoder::Step::Bad: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace vesk::json_scan
