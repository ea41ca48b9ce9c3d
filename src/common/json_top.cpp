/*
 * Keeps the values of the asked keys from one JSON object whose text arrives in pieces. A Walker
 * turns the text into events, and a Keeper tracks the depth. When a key at the top, or one object
 * down inside a top-level key's object, matches an asked name, the Keeper records the next value
 * at that depth into values_. finish marks the result whole only when the walker accepted the text
 * and its value was an object; until then get gives nothing. Call reset before each new object's
 * text.
 */
#include "common/json_top.hpp"

#include <algorithm>

#include "common/json_file.hpp"

namespace vesk::json_top {

Fields::Fields(std::initializer_list<std::string_view> keys, size_t max_value_bytes)
    : values_(keys.size()), max_value_bytes_(max_value_bytes) {
  for (const auto key : keys) keys_.emplace_back(key);
  reset();
}

void Fields::reset() {
  std::fill(values_.begin(), values_.end(), std::nullopt);
  keeper_.reset();
  // A fresh walker per object, since Walker has no reset of its own; nesting is capped as
  // json_file caps it.
  walker_.emplace(keeper_, json_file::MAX_DEPTH);
  whole_ = false;
}

void Fields::feed(std::string_view piece) { walker_->feed(piece); }

void Fields::finish() { whole_ = walker_->finish() && keeper_.object(); }

const Value* Fields::get(std::string_view key) const {
  if (!whole_) return nullptr;
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return nullptr;
  // values_ holds one slot per key, in the order of keys_.
  const auto& value = values_[static_cast<size_t>(it - keys_.begin())];
  return value ? &*value : nullptr;
}

std::optional<std::string_view> Fields::text(std::string_view key) const {
  const Value* value = get(key);
  if (value == nullptr || value->kind != Value::Kind::String) return std::nullopt;
  return std::string_view(value->text);
}

void Fields::Keeper::reset() {
  depth_ = 0;
  at_.reset();
  at_depth_ = 0;
  top_key_.clear();
  in_top_object_ = false;
  value_.clear();
  too_long_ = false;
  object_ = false;
}

void Fields::Keeper::open(bool object) {
  // depth_ is counted before the increment: 0 is the text's own value, 1 is a top-level key's
  // value.
  if (depth_ == 0) object_ = object;
  if (depth_ == 1) in_top_object_ = object;
  // A container as a kept value is kept as Other, and keep clears at_, so values inside it are
  // never taken.
  if (at_ && depth_ == at_depth_) keep(Value{});
  ++depth_;
}

void Fields::Keeper::close() { --depth_; }

std::optional<size_t> Fields::Keeper::index_of(std::string_view key) const {
  const auto it = std::find(fields_.keys_.begin(), fields_.keys_.end(), key);
  if (it == fields_.keys_.end()) return std::nullopt;
  return static_cast<size_t>(it - fields_.keys_.begin());
}

void Fields::Keeper::key(std::optional<std::string_view> name) {
  if (depth_ != 1 && !(depth_ == 2 && in_top_object_)) return;
  at_.reset();
  // A cut top key leaves top_key_ empty, so none of its inner keys can match.
  if (depth_ == 1) top_key_.clear();
  if (!name) return;
  if (depth_ == 1) {
    top_key_ = std::string(*name);
    // A dotted top-level key is skipped, since a dot in an asked key means one object down.
    if (name->find('.') == std::string_view::npos) at_ = index_of(*name);
  } else if (!top_key_.empty()) {
    // For example, top key "message" and inner key "id" look up "message.id".
    at_ = index_of(top_key_ + "." + std::string(*name));
  }
  at_depth_ = depth_;
}

void Fields::Keeper::text_begin() {
  value_.clear();
  too_long_ = false;
}

void Fields::Keeper::text(std::string_view bytes) {
  if (!at_ || depth_ != at_depth_ || too_long_) return;
  if (value_.size() + bytes.size() > fields_.max_value_bytes_) {
    too_long_ = true;
    // Swapping with an empty string frees the buffer, not just its contents.
    std::string().swap(value_);
    return;
  }
  value_.append(bytes);
}

void Fields::Keeper::text_end() {
  if (!at_ || depth_ != at_depth_) return;
  if (too_long_) return keep(Value{});
  keep(Value{Value::Kind::String, std::move(value_)});
}

void Fields::Keeper::scalar(json_stream::Scalar kind) {
  if (!at_ || depth_ != at_depth_) return;
  switch (kind) {
    case json_stream::Scalar::Null: return keep(Value{Value::Kind::Null, {}});
    case json_stream::Scalar::True: return keep(Value{Value::Kind::True, {}});
    case json_stream::Scalar::False: return keep(Value{Value::Kind::False, {}});
    // The walker reports no digits, so a number is kept only as Other.
    case json_stream::Scalar::Number: return keep(Value{});
  }
}

void Fields::Keeper::keep(Value value) {
  // A repeated key overwrites its slot, so the last occurrence wins.
  if (at_) fields_.values_[*at_] = std::move(value);
  at_.reset();
}

}  // namespace vesk::json_top
