// The top-level fields of one JSON object, read from its text as it goes by,
// a piece at a time, without holding the text: a transcript row may be a
// pasted prompt or a tool's output of many megabytes, and a reader that only
// needs its short fields (its id, its parent's, its type) should neither
// hold nor parse the rest. The text is walked by common/json_stream, which
// checks it as the reader of whole documents does; only the fields asked
// for are kept, each up to a bound. A key may name a field one object down
// ("message.id": the `id` of the object at the top-level key `message`),
// never deeper: a row's own short fields sit at most that far in.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_stream.hpp"

namespace vesk::json_top {

// A kept field's value: a string (decoded), or another value.
struct Value {
  enum class Kind { String, Null, True, False, Other };
  Kind kind = Kind::Other;
  std::string text;  // the decoded string; empty for the others
};

class Fields {
 public:
  // The keys to keep ("name", or "outer.name" one object down), and the most
  // bytes a kept string may take decoded (a longer one is kept as Other).
  explicit Fields(std::initializer_list<std::string_view> keys, size_t max_value_bytes = 256);
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // The object's text, in order, any number of pieces; then its end.
  void feed(std::string_view piece);
  void finish();
  // True once the text, ended, was one whole object, white space around it.
  bool whole() const { return whole_; }
  // The key's value as the object holds it (the last one when it is there
  // twice); none when absent, or the text is not whole.
  const Value* get(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string_view> text(std::string_view key) const;
  // Reads the next object's text from its start.
  void reset();

 private:
  // Keeps the fields the walker tells of at the object's top.
  class Keeper final : public json_stream::Reader {
   public:
    explicit Keeper(Fields& fields) : fields_(fields) {}
    void reset();
    bool object() const { return object_; }
    void open(bool object) override;
    void close() override;
    void key(std::optional<std::string_view> name) override;
    void text_begin() override;
    void text(std::string_view bytes) override;
    void text_end() override;
    void scalar(json_stream::Scalar kind) override;

   private:
    void keep(Value value);
    std::optional<size_t> index_of(std::string_view key) const;
    Fields& fields_;
    size_t depth_ = 0;
    std::optional<size_t> at_;  // the kept key whose value comes next
    size_t at_depth_ = 0;       // the depth of that key's object
    std::string top_key_;       // the top-level key whose value comes next (or is open)
    bool in_top_object_ = false;  // depth 2 is that key's object
    std::string value_;
    bool too_long_ = false;
    bool object_ = false;  // the text's value is an object
  };

  std::vector<std::string> keys_;
  std::vector<std::optional<Value>> values_;
  size_t max_value_bytes_;
  Keeper keeper_{*this};
  std::optional<json_stream::Walker> walker_;
  bool whole_ = false;
};

}  // namespace vesk::json_top
