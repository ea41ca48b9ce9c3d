/*
 * Converts a parse result into typed command values. The chosen word is looked up in the top-level
 * or `live` table, and the row's `build` turns its nested matches into the handler's struct.
 * Lookup failures and the first `ConversionFailure` thrown by a build become `CliError` results.
 * The text forms rebuild the debug rendering from the row's name and its `fields_text`.
 */
#include "cli/commands.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "cli/help.hpp"
#include "cli/live_table.hpp"
#include "cli/table.hpp"

namespace vesk::cli::commands {
namespace {

using cli_error::CliError;
using cli_error::ErrorKind;

// The first row of the table whose word (not alias) is `word`.
const grammar::CommandSpec* row_of(const std::vector<grammar::CommandSpec>& rows, std::string_view word) {
  // A linear scan over the table; a hidden alias never equals row.name, so it finds no row.
  for (const auto& row : rows) {
    if (row.name == word) return &row;
  }
  return nullptr;
}

template <class Family>
cli_error::CliResult<Family> chosen_from(const std::vector<grammar::CommandSpec>& rows,
                                         arg_matches::ArgMatches& matches) {
  // Takes the subcommand out of matches, so calling this twice on the same parse result reports
  // MissingSubcommand the second time.
  auto chosen = matches.take_subcommand();
  if (!chosen) return CliError{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  const grammar::CommandSpec* row = row_of(rows, chosen->first);
  if (!row) return CliError{ErrorKind::InvalidSubcommand, "the subcommand '" + chosen->first + "' wasn't recognized"};
  try {
    // A build stops at its first field that cannot be taken. That field throws ConversionFailure,
    // and the catch below returns it as the result's error.
    return Family(*row, row->build(chosen->second));
  } catch (const cli_error::ConversionFailure& failure) {
    return failure.error;
  }
}

// "_psyche-wrapper" gives "PsycheWrapper": no leading '_', each part after a
// '-' capitalised.
std::string upper_camel(std::string_view word) {
  // Only one leading underscore is removed. Consecutive hyphens just keep `start` set, so
  // "list--working" also gives "ListWorking".
  if (!word.empty() && word.front() == '_') word.remove_prefix(1);
  std::string out;
  bool start = true;
  for (char c : word) {
    if (c == '-') {
      start = true;
      continue;
    }
    // Casting to unsigned char keeps std::toupper defined for bytes above 0x7f.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

}  // namespace

cli_error::CliResult<Live> Live::from_matches(arg_matches::ArgMatches& matches) {
  return chosen_from<Live>(live_table::rows(), matches);
}

cli_error::CliResult<Commands> Commands::from_matches(arg_matches::ArgMatches& matches) {
  return chosen_from<Commands>(table::rows(), matches);
}

bool Commands::is_command_name(std::string_view word) { return row_of(table::rows(), word) != nullptr; }

cli_error::CliResult<Cli> Cli::from_matches(arg_matches::ArgMatches& matches) {
  const std::string* word = matches.subcommand_name();
  // Having no word, or a word that is not a command name, is not an error. It yields a Cli whose
  // command is empty, which the entry answers with the top-level help.
  if (!word || !Commands::is_command_name(*word)) return Cli{};
  auto command = Commands::from_matches(matches);
  if (!command) return command.error();
  return Cli{std::move(command).value()};
}

std::string to_text(const Chosen& command) {
  return upper_camel(command.row_->name) + command.row_->fields_text(command.value_);
}

std::string to_text(const Cli& cli) {
  // With no command this gives "Cli { command: None }".
  return "Cli { command: " + (cli.command ? "Some(" + to_text(*cli.command) + ")" : std::string("None")) + " }";
}

std::string render_conversion_error(const CliError& error) {
  // The error's message is rendered against the root of the command tree, not against the
  // subcommand that failed.
  return help::render_error(error.message, {&table::command_tree()});
}

}  // namespace vesk::cli::commands
