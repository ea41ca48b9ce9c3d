#include "common/json_file.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace vesk::json_file {
namespace {

using Object = Document::object_t;
using Array = Document::array_t;
using Member = Object::value_type;

Error unusable(std::string_view why) { return Error(std::string(why), ErrorKind::InvalidData); }

// What the allocator hands out for a request of n bytes: its header, rounded
// up to its alignment, never less than its smallest chunk.
constexpr size_t chunk(size_t n) { return std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }

// The heap behind a string of this capacity; a short one lives inside it.
constexpr size_t text_bytes(size_t capacity) { return capacity > 15 ? chunk(capacity + 1) : 0; }

// The storage of a container's places. A document is freed without
// recursion: each container's values are first moved onto a stack of their
// own, one value's size a place, so every place is counted twice.
template <class Place>
constexpr size_t places_bytes(size_t places) {
  return places == 0 ? 0 : chunk(places * sizeof(Place)) + places * sizeof(Document);
}

// Builds the document from the parser's events. Each open container is on a
// stack; what is allocated is counted against the budget as it is built.
class Builder : public nlohmann::json_sax<Document> {
 public:
  Builder(size_t max_depth, size_t budget) : max_depth_(max_depth), budget_(budget) {}

  bool null() override { return add(Document(nullptr)); }
  bool boolean(bool v) override { return add(Document(v)); }
  bool number_integer(number_integer_t v) override { return add(Document(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Document(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Document(v)); }
  bool string(string_t& v) override {
    return read_long(v) && charge(chunk(sizeof(string_t)) + text_bytes(v.capacity())) && add(Document(std::move(v)));
  }
  bool binary(binary_t& v) override {
    return charge(chunk(sizeof(binary_t)) + chunk(v.capacity())) && add(Document::binary(std::move(v)));
  }

  bool start_object(std::size_t) override { return open(Document::object()); }
  bool key(string_t& k) override {
    if (!read_long(k) || !charge(text_bytes(k.capacity()))) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return settle_keys() && close(); }
  bool start_array(std::size_t) override { return open(Document::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    why_ = fmt::format("broken JSON: {}", parser_error_text(e));
    return false;
  }

  Document take() { return std::move(root_); }
  // Each once, in byte order.
  std::vector<std::string> take_repeated_root_keys() {
    std::sort(repeated_root_keys_.begin(), repeated_root_keys_.end());
    return std::move(repeated_root_keys_);
  }
  const std::string& why() const { return why_; }
  // Counts what the parser holds beside the document for the whole walk.
  bool hold(size_t bytes) { return charge(bytes); }
  // The long strings of the text, which the parser reads as "" and this
  // builder reads itself, by their places among the text's strings.
  void read_long_strings(std::string_view text, const std::vector<json_scan::LongString>& strings) {
    text_ = text;
    long_strings_ = &strings;
  }

 private:
  // A string of the parser's, its value read here when it is a long one.
  bool read_long(string_t& v) {
    const size_t ordinal = strings_++;
    if (long_strings_ == nullptr || next_long_ >= long_strings_->size()) return true;
    const auto& long_string = (*long_strings_)[next_long_];
    if (long_string.ordinal != ordinal) return true;
    ++next_long_;
    auto value = json_scan::decode_string(text_.substr(long_string.begin, long_string.end - long_string.begin));
    if (!value) {
      why_ = fmt::format("broken JSON: the string at byte {} is not one JSON reads", long_string.begin);
      return false;
    }
    v = std::move(*value);
    return true;
  }

  // Counts an allocation; false once the document is past its budget.
  bool charge(size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) return true;
    if (why_.empty()) why_ = fmt::format("would take more than {} bytes of memory", budget_);
    return false;
  }
  // Counts a free: a container's storage that grew elsewhere. Charged before
  // it is freed, the new storage counts while both are held.
  void release(size_t bytes) { used_ -= std::min(used_, bytes); }

  // Room for one more member. A member's key is const, so the vector's own
  // growth would copy every value (deep) rather than move it: it is grown
  // here, the keys copied and the values moved.
  bool make_room(Object& object) {
    if (object.size() < object.capacity()) return true;
    const size_t room = std::max<size_t>(1, object.capacity() * 2);
    size_t keys = 0;
    for (const auto& member : object) keys += text_bytes(member.first.size());
    if (!charge(places_bytes<Member>(room) + keys)) return false;
    size_t old = places_bytes<Member>(object.capacity());
    for (const auto& member : object) old += text_bytes(member.first.capacity());
    Object grown;
    grown.reserve(room);
    for (auto& member : object) grown.emplace_back(member.first, std::move(member.second));
    object.swap(grown);
    release(old);
    return true;
  }

  bool make_room(Array& array) {
    if (array.size() < array.capacity()) return true;
    const size_t room = std::max<size_t>(1, array.capacity() * 2);
    if (!charge(places_bytes<Document>(room))) return false;
    const size_t old = places_bytes<Document>(array.capacity());
    array.reserve(room);
    release(old);
    return true;
  }

  // Places a value in the innermost open container (or as the root) and
  // returns where it now lives, or null past the budget. The container's
  // storage may move only while it is the innermost one, so the pointers on
  // the stack stay valid.
  Document* place(Document v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Document& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Array&>();
      if (!make_room(array)) return nullptr;
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.get_ref<Object&>();
    if (!make_room(object)) return nullptr;
    object.emplace_back(std::move(key_), std::move(v));
    return &object.back().second;
  }

  bool add(Document v) { return place(std::move(v)) != nullptr; }

  bool open(Document container) {
    if (stack_.size() >= max_depth_) {
      why_ = fmt::format("nested deeper than {} levels", max_depth_);
      return false;
    }
    if (!charge(chunk(sizeof(Array)))) return false;
    Document* at = place(std::move(container));
    if (at == nullptr) return false;
    stack_.push_back(at);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // At the close of an object: a key named more than once keeps its last
  // value in the place of its first, and its other members go.
  bool settle_keys() {
    auto& object = stack_.back()->get_ref<Object&>();
    if (object.size() < 2) return true;
    // The object's own operator[] looks a key up: its members are reached by place.
    Member* const members = object.data();
    const size_t n = object.size();
    std::vector<bool> gone;
    std::vector<bool> repeated;  // the first places of repeated keys
    const auto repeat = [&](size_t first, size_t later) {
      if (gone.empty()) {
        gone.assign(n, false);
        repeated.assign(n, false);
      }
      members[first].second = std::move(members[later].second);
      gone[later] = true;
      repeated[first] = true;
    };
    // The table (at most four places a member), the repeats and the sort's places.
    const size_t scratch = chunk(4 * n * sizeof(size_t)) + chunk(2 * n * sizeof(size_t)) + chunk(n * sizeof(Place));
    if (!charge(scratch)) return false;
    if (!find_by_hash(members, n, repeat)) find_by_sort(members, n, repeat);
    release(scratch);
    if (gone.empty()) return true;
    if (stack_.size() == 1 && !note_repeats(members, n, repeated)) return false;
    // Rebuilt rather than erased from: a member's const key cannot be moved over.
    size_t keys = 0;
    for (size_t i = 0; i < n; ++i) keys += gone[i] ? 0 : text_bytes(members[i].first.size());
    if (!charge(places_bytes<Member>(n) + keys)) return false;
    size_t old = places_bytes<Member>(object.capacity());
    for (size_t i = 0; i < n; ++i) old += text_bytes(members[i].first.capacity());
    Object kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (!gone[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    object.swap(kept);
    release(old);
    return true;
  }

  // Notes the root's repeated keys, each once, charged as they are copied:
  // a key named a million times is one note.
  bool note_repeats(const Member* members, size_t n, const std::vector<bool>& repeated) {
    size_t count = 0, bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!repeated[i]) continue;
      ++count;
      bytes += text_bytes(members[i].first.size());
    }
    if (!charge(chunk(count * sizeof(std::string)) + bytes)) return false;
    repeated_root_keys_.reserve(count);
    for (size_t i = 0; i < n; ++i) {
      if (repeated[i]) repeated_root_keys_.push_back(members[i].first);
    }
    return true;
  }

  // Finds the repeated keys through a table of places open-addressed by the
  // keys' hash, in one pass, calling repeat(first place, later place) in
  // order. False, having called nothing, when the keys crowd the table (keys
  // made to share a hash): the sort then does it in n log n.
  template <class Repeat>
  static bool find_by_hash(const Member* members, size_t n, Repeat& repeat) {
    size_t size = 4;
    while (size < 2 * n) size *= 2;
    std::vector<size_t> table(size, 0);  // 0: empty, else place + 1
    std::vector<std::pair<size_t, size_t>> repeats;  // (first place, later place)
    size_t probes = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view key = members[i].first;
      size_t at = std::hash<std::string_view>{}(key) & (size - 1);
      for (;; at = (at + 1) & (size - 1)) {
        if (++probes > 8 * n + 64) return false;
        if (table[at] == 0) {
          table[at] = i + 1;
          break;
        }
        if (members[table[at] - 1].first == key) {
          repeats.emplace_back(table[at] - 1, i);
          break;
        }
      }
    }
    for (const auto& [first, later] : repeats) repeat(first, later);
    return true;
  }

  // The same by sorting places by (key, place): each group of one key is then
  // found in one pass.
  template <class Repeat>
  static void find_by_sort(const Member* members, size_t n, Repeat& repeat) {
    std::vector<Place> sorted;
    sorted.reserve(n);
    for (size_t i = 0; i < n; ++i) sorted.push_back({members[i].first, i});
    std::sort(sorted.begin(), sorted.end(),
              [](const Place& a, const Place& b) { return a.key != b.key ? a.key < b.key : a.at < b.at; });
    // The group's first place is kept while it lasts: a key named m times
    // costs m steps, not m * m.
    size_t first = 0;
    for (size_t k = 1; k < n; ++k) {
      if (sorted[k].key != sorted[first].key) {
        first = k;
        continue;
      }
      repeat(sorted[first].at, sorted[k].at);
    }
  }

  struct Place {
    std::string_view key;
    size_t at;
  };

  size_t max_depth_;
  size_t budget_;
  size_t used_ = 0;
  Document root_;
  std::vector<std::string> repeated_root_keys_;
  std::vector<Document*> stack_;
  std::string key_;
  std::string why_;
  std::string_view text_;
  const std::vector<json_scan::LongString>* long_strings_ = nullptr;
  size_t next_long_ = 0;
  size_t strings_ = 0;  // the strings the parser has given, keys included
};

// Walks the text into the builder. The parser walks it with a stack of its
// own, never by recursion, so a deep document is refused by the builder, not
// by the process's stack.
Status walk(std::string_view text, Builder& builder) {
  const json_scan::Scan scan = json_scan::scan(text);
  if (!builder.hold(json_scan::parser_bytes(scan, chunk))) return unusable(builder.why());
  builder.read_long_strings(text, scan.long_strings);
  const json_scan::Skipping begin(text, &scan.long_strings, false), end(text, &scan.long_strings, true);
  if (Document::sax_parse(begin, end, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    return {};
  }
  return unusable(builder.why().empty() ? "broken JSON" : builder.why());
}

}  // namespace

std::string parser_error_text(const nlohmann::detail::exception& e) {
  std::string_view text = e.what();
  text = text.substr(0, text.find("; last read"));
  return utf8::lossy(text.substr(0, MAX_ERROR_BYTES));
}

size_t memory_budget(size_t text_bytes) { return MEMORY_FLOOR + MEMORY_FACTOR * text_bytes; }

Result<Document> parse(std::string_view text, size_t max_depth) {
  Builder builder(max_depth, memory_budget(text.size()));
  if (auto walked = walk(text, builder); !walked) return walked.error();
  return builder.take();
}

Result<Noted> parse_noting_repeats(std::string_view text, size_t max_depth) {
  Builder builder(max_depth, memory_budget(text.size()));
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
