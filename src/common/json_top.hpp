// The top-level fields of one JSON object, read from its text as it goes by,
// a piece at a time, without holding the text: a transcript row may be a
// pasted prompt or a tool's output of many megabytes, and a reader that only
// needs its short fields (its id, its parent's, its type) should neither
// hold nor parse the rest. Only the fields asked for are kept, each up to a
// bound; the walk checks the text's structure (strings, nesting) but not
// every token, so a text JSON would refuse may still give fields.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json_top {

// A kept field's value: a string (decoded), or a literal.
struct Value {
  enum class Kind { String, Null, True, False, Other };
  Kind kind = Kind::Other;
  std::string text;  // the decoded string; empty for the others
};

class Fields {
 public:
  // The keys to keep, and the most bytes a kept string may take as written
  // (a longer one is kept as Other).
  Fields(std::initializer_list<std::string_view> keys, size_t max_value_bytes = 256);

  // The object's text, in order, any number of pieces.
  void feed(std::string_view piece);
  // True once the text so far held one whole object and nothing but white
  // space around it.
  bool whole() const { return state_ == State::After; }
  // The key's value as the object holds it at the top level (the last one
  // when it is there twice); none when absent, or the text is not whole.
  const Value* get(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string_view> text(std::string_view key) const;

 private:
  enum class State { Before, Key, Colon, Value, Comma, After, Broken };
  void byte(char c);
  void top(char c);
  void nested(char c);
  void end_value();

  std::vector<std::string> keys_;
  std::vector<std::optional<Value>> values_;
  size_t max_value_bytes_;
  State state_ = State::Before;
  // The token being read: a key, or the value of a kept key.
  std::string token_;
  bool in_string_ = false;
  bool escaped_ = false;
  bool too_long_ = false;
  size_t depth_ = 0;          // nesting inside the current value
  std::optional<size_t> at_;  // the kept key whose value is being read
};

}  // namespace vesk::json_top
