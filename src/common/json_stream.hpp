// JSON read as it streams by, never holding a value whole: for a reader that
// looks for something inside values far larger than it may hold (a row of
// the host's transcript that carries a prompt of any size). A walker is fed
// the text in pieces of any size and tells its reader each event as it
// passes: an object or an array opens or closes, a key, the bytes of a string
// value decoded a piece at a time, any other value. It checks the text as the
// tool's reader of whole documents does (common/json_file): the grammar, the
// escapes and UTF-8 of every string, and a nesting cap; whatever the text,
// its memory is that cap and the first bytes of a key, its time linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace vesk::json_stream {

// The most of a key a walker keeps: a longer key is told as cut.
inline constexpr size_t MAX_KEY = 64;

// A value that is neither a string nor a container.
enum class Scalar : uint8_t { Number, True, False, Null };

// What a walker tells, in the order of the text. Once it finds the text is
// no JSON it tells nothing more.
class Reader {
 public:
  virtual ~Reader() = default;
  // An object (or an array) opens as a value, and closes.
  virtual void open(bool object) = 0;
  virtual void close() = 0;
  // A key of the object open now: its decoded bytes, or none when there are
  // more than MAX_KEY of them.
  virtual void key(std::optional<std::string_view> name) = 0;
  // A string value: its start, its decoded bytes in pieces, its end.
  virtual void text_begin() = 0;
  virtual void text(std::string_view bytes) = 0;
  virtual void text_end() = 0;
  // A number, true, false or null.
  virtual void scalar(Scalar kind) = 0;
};

// Decodes one string token a byte at a time, from the byte after its opening
// quote, as JSON reads it: an escape as what it stands for, a raw control
// character, a bad escape, a lone surrogate or bytes that are not UTF-8
// refused.
class StringDecoder {
 public:
  enum class Step { More, End, Bad };
  // Appends what `c` decodes to (if anything) to `out`; End at the closing quote.
  Step take(char c, std::string& out);
  // Between characters: the next plain byte stands for itself.
  bool between() const { return state_ == State::Plain && utf8_.complete(); }

 private:
  enum class State : uint8_t { Plain, Escape, Hex, LowBackslash, LowU, LowHex };
  bool emit(uint32_t code_point, std::string& out);
  bool emit_byte(char c, std::string& out);
  Step hex_digit(char c, std::string& out);

  State state_ = State::Plain;
  uint8_t digits_ = 0;
  uint32_t value_ = 0;
  uint32_t high_ = 0;  // a high surrogate that waits for its low one
  utf8::Checker utf8_;
};

class Walker {
 public:
  Walker(Reader& reader, size_t max_depth) : reader_(reader), max_depth_(max_depth) {}

  // Walks more of the text; false once it is no JSON.
  bool feed(std::string_view bytes);
  // The text ended: true when it was one whole JSON value, white space
  // around it allowed.
  bool finish();

 private:
  enum class State : uint8_t {
    Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, Done, KeyText, ValueText, Literal, Number, Bad
  };
  // Where a number stands: after its sign, its leading zero, its whole
  // digits, its point, its fraction's digits, its exponent's mark, sign or
  // digits.
  enum class Num : uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  bool step(char c);
  bool begin_value(char c);
  bool close(char c);
  void end_value();
  bool number(char c, bool& taken);
  bool ends_number() const;
  void flush_text();

  Reader& reader_;
  size_t max_depth_;
  State state_ = State::Value;
  std::vector<char> open_;  // '{' or '[' of each container open now
  StringDecoder decoder_;
  std::string piece_;  // a string value's decoded bytes not yet told
  std::string key_;
  bool key_cut_ = false;
  std::string_view literal_;  // the rest of true, false or null still to come
  Scalar scalar_ = Scalar::Null;  // which of them
  Num num_ = Num::Minus;
};

}  // namespace vesk::json_stream
