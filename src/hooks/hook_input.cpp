#include "hooks/hook_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_sax.hpp"
#include "common/utf8.hpp"

namespace vesk::hook_input {
namespace {

using json = nlohmann::json;

// Far above any hook input the host writes; what lies beyond is still read
// (so the host sees the hook take all of it) but not kept.
constexpr size_t kMaxInput = 8 * 1024 * 1024;

// Walks the parser's events once, noting every key at the top of the object:
// the DOM would silently keep the last of two equal keys and hide what type a
// key held.
class Reader : public json_sax::ScalarsAlike {
 public:
  std::map<std::string, std::string, std::less<>> strings;
  std::set<std::string, std::less<>> malformed;

  bool null() override {
    if (depth_ == 0) return false;  // a root that is not an object
    if (depth_ == 1) current_.reset();
    return true;
  }
  bool string(string_t& val) override {
    if (depth_ == 0) return false;
    if (at_top_value()) {
      if (!malformed.contains(*current_)) strings[*current_] = std::move(val);
      current_.reset();
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    current_ = std::move(val);
    if (!seen_.insert(*current_).second) spoil();  // given twice
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A top-level key's value is being read right now.
  bool at_top_value() const { return depth_ == 1 && current_.has_value(); }

  // The current key holds something no reader takes.
  void spoil() {
    strings.erase(*current_);
    malformed.insert(*current_);
  }

  bool scalar() override {
    if (depth_ == 0) return false;
    if (at_top_value()) {
      spoil();
      current_.reset();
    }
    return true;
  }

  bool open() {
    if (at_top_value()) {
      spoil();
      current_.reset();
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::set<std::string, std::less<>> seen_;
  std::optional<std::string> current_;
  int depth_ = 0;
};

}  // namespace

std::string read_all_stdin() {
  if (::isatty(0) == 1) return {};
  std::string data;
  bool too_big = false;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (too_big) continue;
    data.append(buf.data(), static_cast<size_t>(n));
    if (data.size() > kMaxInput) {
      too_big = true;
      data.clear();
      data.shrink_to_fit();
    }
  }
  if (too_big || !utf8::is_valid(data)) return {};
  return data;
}

std::optional<std::string> Fields::text(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool Fields::has(std::string_view key) const { return values.find(key) != values.end(); }

Parsed::Parsed(std::string_view text) {
  if (text.empty() || !utf8::is_valid(text)) return;
  Reader reader;
  try {
    readable_ = json::sax_parse(text, &reader);
  } catch (const json::exception&) {
    readable_ = false;
  }
  if (!readable_) return;
  strings_ = std::move(reader.strings);
  malformed_ = std::move(reader.malformed);
}

std::optional<Fields> Parsed::fields(std::initializer_list<std::string_view> keys) const {
  if (!readable_) return std::nullopt;
  Fields out;
  for (const auto key : keys) {
    if (malformed_.contains(key)) return std::nullopt;
    if (const auto it = strings_.find(key); it != strings_.end()) out.values.emplace(key, it->second);
  }
  return out;
}

std::optional<std::string> Parsed::session_id() const {
  const auto f = fields({"session_id"});
  if (!f) return std::nullopt;
  return f->text("session_id");
}

std::optional<Fields> parse(std::string_view text, std::initializer_list<std::string_view> keys) {
  return Parsed(text).fields(keys);
}

std::optional<std::string> session_id(std::string_view text) { return Parsed(text).session_id(); }

}  // namespace vesk::hook_input
