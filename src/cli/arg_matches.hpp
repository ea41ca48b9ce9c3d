// The parse result: the values of one command's arguments keyed by argument
// id, and the chosen command of a family with its own parse result. Values are
// taken out (moved), so each id yields its values once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::cli::arg_matches {

// What an argument's values are: the grammar reads each token by its kind.
enum class ValueKind { Text, Flag, U64, U32, Path, TextList };

// Text and path values are held as text; the two integer kinds as the
// number reader produced them; flags as booleans.
using Value = std::variant<std::string, bool, std::uint64_t, std::uint32_t>;

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // Declares an id with its value kind; taking an undeclared id, or taking it
  // as another kind, is a fault of the definitions and throws Fatal.
  void define(const std::string& id, ValueKind kind);
  void push(const std::string& id, Value value);
  bool has_values(std::string_view id) const;

  // Moves every value under the id out; a second call gives nothing.
  std::vector<Value> take(std::string_view id, ValueKind kind);

  void set_subcommand(std::string word, ArgMatches matches);
  // The chosen command's word, without taking it; nullptr when there is none.
  const std::string* subcommand_name() const;
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

 private:
  struct Slot {
    ValueKind kind;
    std::vector<Value> values;
  };
  std::map<std::string, Slot, std::less<>> slots_;
  std::string sub_word_;
  std::unique_ptr<ArgMatches> sub_;
};

}  // namespace vesk::cli::arg_matches
