// Which rows of the host's transcript hold a prompt the CLI kept: a `user`
// row whose message text (`message.content`, a string or its blocks of type
// "text") holds it. Each row is walked as it streams by (common/json_stream)
// and never held, so a row of any size is judged in memory of a few times
// the prompt: the CLI's row holds all a run was sent, the prompt and the
// wrapper's passive context beside it (up to Self's 16 MiB of alarms, written
// at several bytes a byte), and a bound on the rows would pass over a row
// past it. A row that is not one whole JSON value holds nothing, and a key
// named twice counts by its last value, as the reader of whole documents
// (common/json_file) takes it. Read by road/transcript_seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_stream.hpp"
#include "common/strings.hpp"

namespace vesk::prompt_rows {

// One row, told as it streams by.
class Row final : public json_stream::Reader {
 public:
  explicit Row(strings::Finder& prompt) : prompt_(prompt) {}

  // Whether the row, once it was one whole JSON value, holds the prompt.
  bool holds() const { return user_ && message_holds_; }

  void open(bool object) override;
  void close() override;
  void key(std::optional<std::string_view> name) override;
  void text_begin() override;
  void text(std::string_view bytes) override;
  void text_end() override;
  void scalar(json_stream::Scalar) override {}

 private:
  // Where a value stands: the row itself, its type, its message, the
  // message's content, a place in the content's array, a block there, its
  // type and its text; anything else.
  enum class Role : uint8_t { Top, Row, RowType, Message, Content, Slot, Block, BlockType, BlockText, Other };

  Role value_role() const;

  strings::Finder& prompt_;
  std::vector<Role> open_;   // the role of each container open now
  Role next_ = Role::Other;  // the role of the value after the last key
  Role text_ = Role::Other;  // the role of the string value being told
  std::string word_;         // a type's first bytes
  bool user_ = false;
  bool message_holds_ = false;
  bool content_holds_ = false;
  bool block_text_ = false;
  bool block_holds_ = false;
};

// The rows of bytes read in pieces (a row ends at its line feed), each walked
// as it comes, until one holds the prompt. `prompt` must outlive the search.
class Search {
 public:
  explicit Search(std::string_view prompt) : prompt_(prompt) { start_row(); }

  // Takes more bytes; true once a row ended that holds the prompt.
  bool feed(std::string_view bytes);
  // The bytes ended: whether the last row, without its line feed, holds it.
  bool finish() { return end_row(); }

 private:
  void start_row();
  bool end_row();

  strings::Finder prompt_;
  std::optional<Row> row_;
  std::optional<json_stream::Walker> walker_;
};

}  // namespace vesk::prompt_rows
