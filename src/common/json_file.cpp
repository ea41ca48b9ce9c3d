#include "common/json_file.hpp"

#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk::json_file {
namespace {

using Object = Document::object_t;

Error unusable(std::string_view why) { return Error(std::string(why), ErrorKind::InvalidData); }

// Builds the document from the parser's events. Each open container is on a
// stack; an object also keeps the place of each of its keys, so that adding a
// key costs the logarithm of the object's size.
class Builder : public nlohmann::json_sax<Document> {
 public:
  explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return add(Document(nullptr)); }
  bool boolean(bool v) override { return add(Document(v)); }
  bool number_integer(number_integer_t v) override { return add(Document(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Document(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Document(v)); }
  bool string(string_t& v) override { return add(Document(std::move(v))); }
  bool binary(binary_t& v) override { return add(Document::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Document::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Document::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    why_ = fmt::format("broken JSON: {}", e.what());
    return false;
  }

  Document take() { return std::move(root_); }
  std::vector<std::string> take_repeated_root_keys() {
    return {std::make_move_iterator(repeated_root_keys_.begin()), std::make_move_iterator(repeated_root_keys_.end())};
  }
  const std::string& why() const { return why_; }

 private:
  struct Open {
    Document* value;
    std::map<std::string, size_t, std::less<>> keys;  // objects only: key -> place
  };

  // Places a value in the innermost open container (or as the root) and
  // returns where it now lives. The container's storage may move only while
  // it is the innermost one, so the pointers on the stack stay valid.
  Document* place(Document v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Document::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.value->get_ref<Object&>();
    auto [at, fresh] = top.keys.try_emplace(key_, object.size());
    if (!fresh) {
      if (stack_.size() == 1) repeated_root_keys_.insert(key_);
      // The object's own operator[] looks the key up; its place is known.
      auto& value = (object.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
      value = std::move(v);
      return &value;
    }
    object.emplace_back(std::move(key_), std::move(v));
    return &object.back().second;
  }

  bool add(Document v) {
    place(std::move(v));
    return true;
  }

  bool open(Document container) {
    if (stack_.size() >= max_depth_) {
      why_ = fmt::format("nested deeper than {} levels", max_depth_);
      return false;
    }
    Document* at = place(std::move(container));
    stack_.push_back(Open{at, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t max_depth_;
  Document root_;
  std::set<std::string, std::less<>> repeated_root_keys_;
  std::vector<Open> stack_;
  std::string key_;
  std::string why_;
};

// Walks the text into the builder. The parser walks it with a stack of its
// own, never by recursion, so a deep document is refused by the builder, not
// by the process's stack.
Status walk(std::string_view text, Builder& builder) {
  if (Document::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          /*strict=*/true)) {
    return {};
  }
  return unusable(builder.why().empty() ? "broken JSON" : builder.why());
}

}  // namespace

Result<Document> parse(std::string_view text, size_t max_depth) {
  Builder builder(max_depth);
  if (auto walked = walk(text, builder); !walked) return walked.error();
  return builder.take();
}

Result<Noted> parse_noting_repeats(std::string_view text, size_t max_depth) {
  Builder builder(max_depth);
  if (auto walked = walk(text, builder); !walked) return walked.error();
  return Noted{builder.take(), builder.take_repeated_root_keys()};
}

Result<Document> read(const fs::path& path, veskery::ReadLimits limits, size_t max_depth) {
  auto text = veskery::read_file(path, limits);
  if (!text) return text.error();
  auto doc = parse(*text, max_depth);
  if (!doc) return Error(fmt::format("{}: {}", path.native(), doc.error().message), ErrorKind::InvalidData);
  return doc;
}

}  // namespace vesk::json_file
