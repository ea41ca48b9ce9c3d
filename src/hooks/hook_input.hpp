// What a hook reads from the agent CLI: one JSON object on standard input.
// Each reader takes only the keys it names and is lenient about the rest, but
// a listed key given twice, a listed key holding anything but a string (or
// null), a root that is not an object, and text that is not UTF-8 make the
// whole input unreadable: the hook then behaves as if it had no input.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::hook_input {

// Reads standard input to its end (the host counts an early close as a hook
// failure). Input that is not valid UTF-8, larger than any hook input can
// be, or read from a terminal comes back empty. Read errors keep what was
// read before them.
std::string read_all_stdin();

// The listed keys that the input holds as strings; a key given as null or
// missing is absent.
class Fields {
 public:
  // The value when present and not empty.
  std::optional<std::string> text(std::string_view key) const;
  // Present in the input, empty or not.
  bool has(std::string_view key) const;

  std::map<std::string, std::string, std::less<>> values;
};

// One hook's input, parsed once for all its readers. Each reader is exactly
// as strict as parse() with its own keys: a key another reader names, given
// twice or holding a number, spoils only that reader's answer.
class Parsed {
 public:
  explicit Parsed(std::string_view text);

  // As parse(text, keys).
  std::optional<Fields> fields(std::initializer_list<std::string_view> keys) const;
  // As session_id(text).
  std::optional<std::string> session_id() const;

 private:
  bool readable_ = false;
  std::map<std::string, std::string, std::less<>> strings_;  // every top-level key holding a string
  std::set<std::string, std::less<>> malformed_;             // given twice, or holding a non-string
};

// None when the input is unreadable as described above; empty text is
// unreadable too.
std::optional<Fields> parse(std::string_view text, std::initializer_list<std::string_view> keys);

// The input's non-empty `session_id`.
std::optional<std::string> session_id(std::string_view text);

}  // namespace vesk::hook_input
