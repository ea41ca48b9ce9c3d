#include "common/json_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/utf8.hpp"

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

std::optional<uint32_t> hex4(std::string_view token, size_t at) {
  if (at + 4 > token.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = token[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of the escape "\uXXXX" at `at` (with its low surrogate when
// it is a high one), and where the text goes on; none when JSON refuses it.
std::optional<std::pair<uint32_t, size_t>> unicode_escape(std::string_view token, size_t at) {
  const auto high = hex4(token, at + 2);
  if (!high || (*high >= 0xDC00 && *high <= 0xDFFF)) return std::nullopt;
  if (*high < 0xD800 || *high > 0xDBFF) return std::pair{*high, at + 6};
  if (token.substr(at + 6, 2) != "\\u") return std::nullopt;
  const auto low = hex4(token, at + 8);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return std::pair{0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00), at + 12};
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
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(token.size() - 2);
  const size_t last = token.size() - 1;
  for (size_t at = 1; at < last;) {
    const char c = token[at];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++at;
      continue;
    }
    if (at + 1 >= last) return std::nullopt;
    const char e = token[at + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'u': break;
      default: return std::nullopt;
    }
    if (simple != nullptr) {
      out += *simple;
      at += 2;
      continue;
    }
    const auto code = unicode_escape(token.substr(0, last), at);
    if (!code) return std::nullopt;
    append_utf8(out, code->first);
    at = code->second;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace vesk::json_scan
