/*
 * Stores parsed values in slots keyed by argument id, plus at most one nested parse result for a
 * chosen subcommand. An id must be declared with `define` before `push` or `take` may use it.
 * `take` and `take_subcommand` move their contents out, so a later read of the same data finds
 * nothing.
 */
#include "cli/arg_matches.hpp"

#include "common/result.hpp"

namespace vesk::cli::arg_matches {

// Redefining an existing id replaces its slot, which discards any values already pushed under it.
void ArgMatches::define(const std::string& id, ValueKind kind) { slots_[id] = Slot{kind, {}}; }

void ArgMatches::push(const std::string& id, Value value) {
  auto it = slots_.find(id);
  if (it == slots_.end()) throw Fatal("argument id '" + id + "' is not defined by the command");
  // Values accumulate in push order, so a repeated argument leaves several entries.
  it->second.values.push_back(std::move(value));
}

bool ArgMatches::has_values(std::string_view id) const {
  auto it = slots_.find(id);
  return it != slots_.end() && !it->second.values.empty();
}

std::vector<Value> ArgMatches::take(std::string_view id, ValueKind kind) {
  auto it = slots_.find(id);
  if (it == slots_.end()) throw Fatal("argument id '" + std::string(id) + "' is not defined by the command");
  if (it->second.kind != kind) {
    throw Fatal("argument id '" + std::string(id) + "' is defined with another value type");
  }
  // Leaves an empty vector behind, so a second take of the same id returns nothing instead of
  // throwing.
  return std::exchange(it->second.values, {});
}

void ArgMatches::set_subcommand(std::string word, ArgMatches matches) {
  sub_word_ = std::move(word);
  // A later call replaces any earlier subcommand and its matches.
  sub_ = std::make_unique<ArgMatches>(std::move(matches));
}

// The pointer refers to this object's own string. It stays valid only until take_subcommand or
// set_subcommand changes it.
const std::string* ArgMatches::subcommand_name() const { return sub_ ? &sub_word_ : nullptr; }

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::exchange(sub_word_, {}), std::move(*sub_)};
  // Resetting the pointer makes subcommand_name return nullptr afterwards, even though the
  // moved-from word is already empty.
  sub_.reset();
  return out;
}

}  // namespace vesk::cli::arg_matches
