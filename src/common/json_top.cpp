#include "common/json_top.hpp"

#include <algorithm>

#include "common/json_scan.hpp"

namespace vesk::json_top {
namespace {

// No key this reader is asked for is longer; a longer one is no kept key.
constexpr size_t MAX_KEY_BYTES = 64;
// The longest literal (`false`) and then some: a longer scalar is a number
// or text JSON refuses, kept as Other either way.
constexpr size_t MAX_SCALAR_BYTES = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Value scalar_value(std::string_view literal) {
  Value v;
  if (literal == "null") {
    v.kind = Value::Kind::Null;
  } else if (literal == "true") {
    v.kind = Value::Kind::True;
  } else if (literal == "false") {
    v.kind = Value::Kind::False;
  }
  return v;
}

}  // namespace

Fields::Fields(std::initializer_list<std::string_view> keys, size_t max_value_bytes)
    : values_(keys.size()), max_value_bytes_(max_value_bytes) {
  for (const auto key : keys) keys_.emplace_back(key);
}

void Fields::feed(std::string_view piece) {
  for (const char c : piece) {
    if (state_ == State::Broken) return;
    byte(c);
  }
}

const Value* Fields::get(std::string_view key) const {
  if (!whole()) return nullptr;
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return nullptr;
  const auto& value = values_[static_cast<size_t>(it - keys_.begin())];
  return value ? &*value : nullptr;
}

std::optional<std::string_view> Fields::text(std::string_view key) const {
  const Value* value = get(key);
  if (value == nullptr || value->kind != Value::Kind::String) return std::nullopt;
  return std::string_view(value->text);
}

void Fields::byte(char c) {
  if (depth_ > 0) return nested(c);
  top(c);
}

// A byte inside a value that is an object or an array: only its end matters.
void Fields::nested(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return;
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    if (--depth_ == 0) end_value();
  }
}

void Fields::top(char c) {
  // Inside a string token at the top: a key, or a value.
  if (in_string_) {
    const bool keep = state_ == State::Key || at_.has_value();
    const size_t bound = state_ == State::Key ? MAX_KEY_BYTES + 2 : max_value_bytes_;
    if (keep && !too_long_) {
      if (token_.size() >= bound) {
        too_long_ = true;
        std::string().swap(token_);
      } else {
        token_ += c;
      }
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (state_ == State::Key) {
        const auto name = too_long_ ? std::string_view() : std::string_view(token_).substr(1, token_.size() - 2);
        const auto it = std::find(keys_.begin(), keys_.end(), name);
        at_.reset();
        if (!too_long_ && it != keys_.end()) at_ = static_cast<size_t>(it - keys_.begin());
        state_ = State::Colon;
      } else {
        end_value();
      }
    }
    return;
  }
  switch (state_) {
    case State::Before:
      if (c == '{') {
        state_ = State::Key;
      } else if (!is_space(c)) {
        state_ = State::Broken;
      }
      return;
    case State::Key:
      if (c == '"') {
        token_.assign(1, c);
        too_long_ = false;
        in_string_ = true;
      } else if (c == '}') {
        state_ = State::After;
      } else if (!is_space(c)) {
        state_ = State::Broken;
      }
      return;
    case State::Colon:
      if (c == ':') {
        state_ = State::Value;
        token_.clear();
        too_long_ = false;
      } else if (!is_space(c)) {
        state_ = State::Broken;
      }
      return;
    case State::Value:
      if (token_.empty() && is_space(c)) return;
      if (token_.empty() && c == '"') {
        token_.assign(1, c);
        in_string_ = true;
      } else if (token_.empty() && (c == '{' || c == '[')) {
        depth_ = 1;
      } else if (c == ',' || c == '}' || is_space(c)) {
        end_value();
        top(c);
      } else if (token_.size() < MAX_SCALAR_BYTES) {
        token_ += c;
      } else {
        too_long_ = true;
      }
      return;
    case State::Comma:
      if (c == ',') {
        state_ = State::Key;
      } else if (c == '}') {
        state_ = State::After;
      } else if (!is_space(c)) {
        state_ = State::Broken;
      }
      return;
    case State::After:
      if (!is_space(c)) state_ = State::Broken;
      return;
    case State::Broken:
      return;
  }
}

void Fields::end_value() {
  if (at_) {
    Value v;
    if (!token_.empty() && token_.front() == '"') {
      const auto decoded = too_long_ ? std::nullopt : json_scan::decode_string(token_);
      if (decoded) {
        v.kind = Value::Kind::String;
        v.text = std::move(*decoded);
      }
    } else if (!too_long_) {
      v = scalar_value(token_);
    }
    values_[*at_] = std::move(v);
  }
  at_.reset();
  token_.clear();
  too_long_ = false;
  state_ = State::Comma;
}

}  // namespace vesk::json_top
