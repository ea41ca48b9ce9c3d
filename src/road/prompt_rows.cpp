/*
 * Judges transcript rows for a kept prompt by tracking which role each value plays as the JSON
 * walker reports containers, keys and strings. Row keeps a stack of open container roles, and
 * value_role reads the next value's role from its top and from next_. open and close push and pop
 * that stack, while text_begin, text and text_end feed type words or message text into the shared
 * Finder. Search cuts the byte stream at line feeds and gives each row a fresh Row and Walker.
 */
#include "road/prompt_rows.hpp"

#include "common/json_file.hpp"

namespace vesk::prompt_rows {
namespace {

// The longest word a type is compared with ("user", "text"): a longer one is neither.
constexpr size_t WORD = 8;

}  // namespace

// Inside Content, which open only ever pushes for an array, each value is an array slot; inside a
// row, message or block the last key decides, e.g. after "text" in a block the value is BlockText.
Row::Role Row::value_role() const {
  if (open_.empty()) return Role::Top;
  switch (open_.back()) {
    case Role::Content: return Role::Slot;
    case Role::Row:
    case Role::Message:
    case Role::Block: return next_;
    default: return Role::Other;
  }
}

void Row::open(bool object) {
  const Role role = value_role();
  Role opened = Role::Other;
  if (object && role == Role::Top) opened = Role::Row;
  if (object && role == Role::Message) {
    opened = Role::Message;
    content_holds_ = false;
  }
  if (!object && role == Role::Content) opened = Role::Content;
  if (object && role == Role::Slot) {
    opened = Role::Block;
    block_text_ = block_holds_ = false;
  }
  open_.push_back(opened);
}

void Row::close() {
  const Role closed = open_.back();
  open_.pop_back();
  // A block counts only when its type was "text" and its text held the prompt; any one such block
  // marks the whole content.
  if (closed == Role::Block && block_text_ && block_holds_) content_holds_ = true;
  if (closed == Role::Message) message_holds_ = content_holds_;
}

// A key names the value after it; a key named again forgets what the
// earlier value showed.
void Row::key(std::optional<std::string_view> name) {
  const Role in = open_.back();
  const std::string_view k = name.value_or("");
  next_ = Role::Other;
  if (in == Role::Row && k == "type") {
    next_ = Role::RowType;
    user_ = false;
  } else if (in == Role::Row && k == "message") {
    next_ = Role::Message;
    message_holds_ = false;
  } else if (in == Role::Message && k == "content") {
    next_ = Role::Content;
    content_holds_ = false;
  } else if (in == Role::Block && k == "type") {
    next_ = Role::BlockType;
    block_text_ = false;
  } else if (in == Role::Block && k == "text") {
    next_ = Role::BlockText;
    block_holds_ = false;
  }
}

void Row::text_begin() {
  text_ = value_role();
  word_.clear();
  prompt_.restart();
}

void Row::text(std::string_view bytes) {
  if (text_ == Role::Content || text_ == Role::BlockText) {
    prompt_.take(bytes);
  } else if ((text_ == Role::RowType || text_ == Role::BlockType) && word_.size() <= WORD) {
    // Keeping up to WORD + 1 bytes means a longer word can never equal one that fits: a 12-byte
    // type keeps 9 bytes, which is neither "user" nor "text".
    word_.append(bytes.substr(0, WORD + 1 - word_.size()));
  }
}

void Row::text_end() {
  if (text_ == Role::RowType) user_ = word_ == "user";
  if (text_ == Role::BlockType) block_text_ = word_ == "text";
  if (text_ == Role::Content) content_holds_ = prompt_.found();
  if (text_ == Role::BlockText) block_holds_ = prompt_.found();
  text_ = Role::Other;
}

bool Search::feed(std::string_view bytes) {
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
    walker_->feed(bytes.substr(0, nl));
    if (end_row()) return true;
  }
  walker_->feed(bytes);
  return false;
}

void Search::start_row() {
  row_.emplace(prompt_);
  walker_.emplace(*row_, json_file::MAX_DEPTH);
}

bool Search::end_row() {
  const bool held = walker_->finish() && row_->holds();
  start_row();
  return held;
}

}  // namespace vesk::prompt_rows
