/*
 * Walks JSON text pushed in chunks of any size through feed(), then finish(), one byte at a time
 * through a state machine. It tells its reader each event as it passes: opens and closes, keys,
 * string values in pieces, and scalars, never building a document. StringDecoder turns a string's
 * escapes and surrogate pairs into UTF-8 and has every output byte checked by its utf8_ member.
 * All progress lives in members, so a token may be split across feeds. A byte refused once leaves
 * the walker Bad, and every later feed returns false.
 */
#include "common/json_stream.hpp"

#include <algorithm>

namespace vesk::json_stream {
namespace {

// A string value's bytes are told in pieces of about this size.
constexpr size_t TEXT_PIECE = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint32_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

// How many of the bytes, up to `most`, stand for themselves in a string:
// printable ASCII but a quote or a backslash.
size_t plain_run(std::string_view bytes, size_t most) {
  size_t n = 0;
  const size_t end = std::min(bytes.size(), most);
  while (n < end) {
    const auto c = static_cast<unsigned char>(bytes[n]);
    // Bytes of 0x80 and up go through step() so the decoder checks their UTF-8; control bytes go
    // there too, to be refused.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++n;
  }
  return n;
}

bool is_high_surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

// Nothing is appended that this check refuses, whether it is a raw byte or one encoded from an
// escape.
bool StringDecoder::emit_byte(char c, std::string& out) {
  if (!utf8_.take(static_cast<uint8_t>(c))) return false;
  out += c;
  return true;
}

// Encodes a code point as UTF-8: 0xE9 is below 0x800, so it becomes 0xC0 | 3 = 0xC3 and then 0x80
// | 0x29 = 0xA9.
bool StringDecoder::emit(uint32_t cp, std::string& out) {
  char bytes[4];
  size_t n = 0;
  if (cp < 0x80) {
    bytes[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  for (size_t i = 0; i < n; ++i) {
    if (!emit_byte(bytes[i], out)) return false;
  }
  return true;
}

// The fourth digit of "\uXXXX" completes a code point, or a high surrogate
// that its low one must follow at once.
StringDecoder::Step StringDecoder::hex_digit(char c, std::string& out) {
  const auto digit = hex_value(c);
  if (!digit) return Step::Bad;
  // Four digits are shifted in one at a time: the digits 0, 0, e, 9 give 0xE9.
  value_ = (value_ << 4) | *digit;
  if (++digits_ < 4) return Step::More;
  const bool low = state_ == State::LowHex;
  state_ = State::Plain;
  if (low) {
    if (!is_low_surrogate(value_)) return Step::Bad;
    // Joins the pair: D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return emit(0x10000 + ((high_ - 0xD800) << 10) + (value_ - 0xDC00), out) ? Step::More : Step::Bad;
  }
  if (is_low_surrogate(value_)) return Step::Bad;
  if (is_high_surrogate(value_)) {
    high_ = value_;
    state_ = State::LowBackslash;
    return Step::More;
  }
  return emit(value_, out) ? Step::More : Step::Bad;
}

StringDecoder::Step StringDecoder::take(char c, std::string& out) {
  switch (state_) {
    case State::Plain:
      // The closing quote ends the string only when no UTF-8 sequence is left partial.
      if (c == '"') return utf8_.complete() ? Step::End : Step::Bad;
      if (c == '\\') {
        state_ = State::Escape;
        return Step::More;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Step::Bad;
      return emit_byte(c, out) ? Step::More : Step::Bad;
    case State::Escape: {
      state_ = State::Plain;
      char plain = 0;
      switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          state_ = State::Hex;
          digits_ = 0;
          value_ = 0;
          return Step::More;
        default: return Step::Bad;
      }
      return emit_byte(plain, out) ? Step::More : Step::Bad;
    }
    // After a high surrogate the next two bytes must be a backslash and then u. The state moves on
    // before the test, but a Bad step ends the string's decoding anyway.
    case State::LowBackslash:
      state_ = State::LowU;
      return c == '\\' ? Step::More : Step::Bad;
    case State::LowU:
      state_ = State::LowHex;
      digits_ = 0;
      value_ = 0;
      return c == 'u' ? Step::More : Step::Bad;
    case State::Hex:
    case State::LowHex: return hex_digit(c, out);
  }
  return Step::Bad;
}

bool Walker::feed(std::string_view bytes) {
  if (state_ == State::Bad) return false;
  for (size_t at = 0; at < bytes.size();) {
    // A string value is mostly bytes that stand for themselves (a pasted
    // prompt, a tool's output): a run of them is taken at once.
    if (state_ == State::ValueText && decoder_.between()) {
      // The limit lets piece_ reach at most TEXT_PIECE: with 4000 bytes held, at most 96 more are
      // taken. The min keeps the limit at least 1.
      const size_t run = plain_run(bytes.substr(at), TEXT_PIECE - std::min(piece_.size(), TEXT_PIECE - 1));
      if (run > 0) {
        piece_.append(bytes.data() + at, run);
        at += run;
        if (piece_.size() >= TEXT_PIECE) flush_text();
        continue;
      }
    }
    if (!step(bytes[at])) {
      state_ = State::Bad;
      return false;
    }
    ++at;
  }
  // Flushed at the end of each feed, so the reader has every string byte of this chunk before feed
  // returns; one string may thus arrive in many text() calls.
  if (state_ == State::ValueText) flush_text();
  return true;
}

bool Walker::finish() {
  // A number that closes the whole document has no byte after it to end it: for the text 42 the
  // walker is still in Number here. Anything else unfinished, such as an open array, fails the
  // Done test.
  if (state_ == State::Number && ends_number()) {
    reader_.scalar(Scalar::Number);
    end_value();
  }
  return state_ == State::Done;
}

void Walker::flush_text() {
  if (piece_.empty()) return;
  reader_.text(piece_);
  piece_.clear();
}

void Walker::end_value() { state_ = open_.empty() ? State::Done : State::CommaOrClose; }

bool Walker::begin_value(char c) {
  switch (c) {
    case '{':
    case '[':
      // At most max_depth_ containers may be open at once; one more refuses the text.
      if (open_.size() >= max_depth_) return false;
      open_.push_back(c);
      reader_.open(c == '{');
      state_ = c == '{' ? State::KeyOrClose : State::ValueOrClose;
      return true;
    case '"':
      decoder_ = StringDecoder();
      reader_.text_begin();
      state_ = State::ValueText;
      return true;
    // literal_ holds the letters still owed: after t, the walker expects r, u and e in turn.
    case 't': literal_ = "rue", scalar_ = Scalar::True; break;
    case 'f': literal_ = "alse", scalar_ = Scalar::False; break;
    case 'n': literal_ = "ull", scalar_ = Scalar::Null; break;
    default:
      if (c != '-' && !is_digit(c)) return false;
      num_ = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
      state_ = State::Number;
      return true;
  }
  state_ = State::Literal;
  return true;
}

bool Walker::close(char c) {
  if (open_.empty() || open_.back() != (c == '}' ? '{' : '[')) return false;
  open_.pop_back();
  reader_.close();
  end_value();
  return true;
}

bool Walker::ends_number() const {
  return num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits;
}

// Takes `c` into the number (`taken`), or ends the number before it; false
// when the number cannot go on or end there.
bool Walker::number(char c, bool& taken) {
  taken = true;
  const bool digit = is_digit(c);
  const bool exponent = c == 'e' || c == 'E';
  switch (num_) {
    case Num::Minus:
      num_ = c == '0' ? Num::Zero : Num::Int;
      return digit;
    case Num::Zero:
      // A leading zero ends the integer part: 01 is refused, while 0.5 and 0e1 go on.
      if (digit) return false;  // no leading zeros
      [[fallthrough]];
    case Num::Int:
      if (digit) return true;
      if (c == '.') {
        num_ = Num::Dot;
        return true;
      }
      break;
    case Num::Dot:
      num_ = Num::Frac;
      return digit;
    case Num::Frac:
      if (digit) return true;
      break;
    case Num::Exp:
      if (c == '+' || c == '-') {
        num_ = Num::ExpSign;
        return true;
      }
      [[fallthrough]];
    case Num::ExpSign:
      num_ = Num::ExpDigits;
      return digit;
    case Num::ExpDigits:
      if (digit) return true;
      taken = false;
      return true;
  }
  // Reached only from Zero, Int or Frac, where the number is complete: e or E starts an exponent,
  // and any other byte ends the number untaken.
  if (exponent) {
    num_ = Num::Exp;
    return true;
  }
  taken = false;
  return true;
}

bool Walker::step(char c) {
  switch (state_) {
    case State::KeyText:
      switch (decoder_.take(c, key_)) {
        case StringDecoder::Step::More:
          // A key longer than MAX_KEY is kept cut, but decoding goes on to check the rest and find
          // its closing quote. The reader then gets no key, not a cut one.
          if (key_.size() > MAX_KEY) {
            key_cut_ = true;
            key_.resize(MAX_KEY);
          }
          return true;
        case StringDecoder::Step::End:
          reader_.key(key_cut_ ? std::nullopt : std::optional<std::string_view>(key_));
          state_ = State::Colon;
          return true;
        case StringDecoder::Step::Bad: return false;
      }
      return false;
    case State::ValueText:
      switch (decoder_.take(c, piece_)) {
        case StringDecoder::Step::More:
          if (piece_.size() >= TEXT_PIECE) flush_text();
          return true;
        case StringDecoder::Step::End:
          flush_text();
          reader_.text_end();
          end_value();
          return true;
        case StringDecoder::Step::Bad: return false;
      }
      return false;
    case State::Literal:
      if (c != literal_.front()) return false;
      literal_.remove_prefix(1);
      if (literal_.empty()) {
        reader_.scalar(scalar_);
        end_value();
      }
      return true;
    case State::Number: {
      bool taken = false;
      if (!number(c, taken)) return false;
      if (taken) return true;
      reader_.scalar(Scalar::Number);
      end_value();
      // Recurses at most once: end_value leaves Done or CommaOrClose, never Number.
      return step(c);  // the byte after the number, in the state after a value
    }
    default: break;
  }
  if (is_space(c)) return true;
  switch (state_) {
    case State::Value: return begin_value(c);
    case State::ValueOrClose: return c == ']' ? close(c) : begin_value(c);
    case State::KeyOrClose:
      if (c == '}') return close(c);
      [[fallthrough]];
    case State::Key:
      if (c != '"') return false;
      decoder_ = StringDecoder();
      key_.clear();
      key_cut_ = false;
      state_ = State::KeyText;
      return true;
    case State::Colon:
      state_ = State::Value;
      return c == ':';
    case State::CommaOrClose:
      if (c == '}' || c == ']') return close(c);
      if (c != ',') return false;
      // A comma leads to Key or Value, neither of which takes a closing bracket, so a trailing
      // comma as in [1,] is refused.
      state_ = open_.back() == '{' ? State::Key : State::Value;
      return true;
    default: return false;  // Done: white space only; Bad: nothing more
  }
}

}  // namespace vesk::json_stream
