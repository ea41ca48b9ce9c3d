// The typed command-line value: `Cli` holds the chosen top-level command as
// `Commands`, and the `live` command holds the chosen live command as `Live`.
// Each is one command of its table together with the value its row built: the
// struct that the command's handler takes, owned by the handler's module.
// Handlers receive that struct and read nothing from the parse result.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arg_matches.hpp"
#include "cli/cli_error.hpp"
#include "cli/grammar.hpp"

namespace vesk::cli::commands {

// One command of a table with the value its row built.
class Chosen {
 public:
  Chosen(const grammar::CommandSpec& row, std::any value) : row_(&row), value_(std::move(value)) {}

  std::string_view word() const { return row_->name; }
  // Runs the command's handler with the value; its exit status.
  int run() const { return row_->run(value_); }
  // The value as the struct its handler takes; nullptr for another type.
  template <class Args>
  const Args* get() const {
    return std::any_cast<Args>(&value_);
  }

 private:
  const grammar::CommandSpec* row_;
  std::any value_;

  friend std::string to_text(const Chosen& command);
};

// A command of the `live` family.
struct Live : Chosen {
  using Chosen::Chosen;
  // Takes the chosen live command and its values out of the `live` parse result.
  static cli_error::CliResult<Live> from_matches(arg_matches::ArgMatches& matches);
};

// A top-level command.
struct Commands : Chosen {
  using Chosen::Chosen;
  // Moves the chosen top-level command and its parse result out of `matches`
  // and builds its value.
  static cli_error::CliResult<Commands> from_matches(arg_matches::ArgMatches& matches);
  // True exactly for the 29 command words; the hidden aliases are no command names.
  static bool is_command_name(std::string_view word);
};

// The whole command line.
struct Cli {
  std::optional<Commands> command;

  static cli_error::CliResult<Cli> from_matches(arg_matches::ArgMatches& matches);
};

// Diagnostic text forms: a command's name in upper camel case and its fields
// in declaration order, e.g. `Cli { command: Some(Send { target: "tosk",
// from: None, reply_to: None, deferred: false }) }`.
std::string to_text(const Cli& cli);
std::string to_text(const Chosen& command);

// A conversion error reported against the top-level usage.
std::string render_conversion_error(const cli_error::CliError& error);

}  // namespace vesk::cli::commands
