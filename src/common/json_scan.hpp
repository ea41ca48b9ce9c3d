// What the text of a JSON document holds before the parser walks it. The
// parser keeps copies of the token it reads (its bytes as they stand, for its
// error messages, and the value it decodes, each grown by doubling): a string
// of 16 MiB cost it four times that beside the document's own copy. So a
// long string is read here, once, into the document's value, and the parser
// walks the text with that string's content skipped (it reads `""` in its
// place); what the parser still holds for its longest other tokens is
// counted by the reader (common/json_file).
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json_scan {

// Strings longer than this, quotes included, are read here.
inline constexpr size_t LONG_STRING = 64 * 1024;

// A long string token: its bytes [begin, end) in the text, quotes included,
// and its place among all the text's strings (keys included), from 0.
struct LongString {
  size_t begin = 0;
  size_t end = 0;
  size_t ordinal = 0;
};

struct Scan {
  std::vector<LongString> long_strings;
  // The longest tokens the parser reads itself: strings (quotes included)
  // and other values (numbers, literals, whatever it will refuse).
  size_t longest_string = 0;
  size_t longest_other = 0;
};

Scan scan(std::string_view text);

// The bytes the parser holds beside the document for the tokens of a scan,
// at most, as the allocator counts them.
size_t parser_bytes(const Scan& scan, size_t (*allocated)(size_t));

// The value of a string token (quotes included), as JSON reads it; none when
// JSON refuses it (a control character, a bad escape, a lone surrogate,
// bytes that are not UTF-8).
std::optional<std::string> decode_string(std::string_view token);

// The text as the parser is to walk it: each long string's content skipped.
class Skipping {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Skipping() = default;
  Skipping(std::string_view text, const std::vector<LongString>* skips, bool at_end)
      : base_(text.data()), at_(at_end ? text.size() : 0), skips_(skips) {}

  reference operator*() const { return base_[at_]; }
  Skipping& operator++() {
    ++at_;
    if (skips_ != nullptr && next_ < skips_->size() && at_ == (*skips_)[next_].begin + 1) {
      at_ = (*skips_)[next_].end - 1;
      ++next_;
    }
    return *this;
  }
  Skipping operator++(int) {
    Skipping before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Skipping& other) const { return at_ == other.at_; }

 private:
  const char* base_ = nullptr;
  size_t at_ = 0;
  const std::vector<LongString>* skips_ = nullptr;
  size_t next_ = 0;
};

}  // namespace vesk::json_scan
