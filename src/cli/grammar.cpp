/*
 * Finds the row of a family whose name or non-empty alias equals a word; a leaf finds none.
 */
#include "cli/grammar.hpp"

namespace vesk::cli::grammar {

const CommandSpec* CommandSpec::find_subcommand(const std::string& word) const {
  if (!subcommands) return nullptr;
  for (const auto& sub : *subcommands) {
    if (sub.name == word || (!sub.alias.empty() && sub.alias == word)) return &sub;
  }
  return nullptr;
}

}  // namespace vesk::cli::grammar
