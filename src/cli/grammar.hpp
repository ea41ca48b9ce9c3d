// The shape of a command table: each row is one command with its words, its
// arguments, their value kinds, defaults, help texts and conflicts, and what
// runs it. The generic parser (parser.hpp) and the help (help.hpp) read the
// words and arguments; the conversion (commands.hpp) uses the rest. The rows
// themselves are in table.cpp and live_table.cpp.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "cli/arg_matches.hpp"

namespace vesk::cli::grammar {

enum class ArgForm { Positional, Option, Flag };
enum class Presence { Required, Optional, Defaulted };

struct ArgSpec {
  std::string id;          // key in the parse result and field name in diagnostics
  ArgForm form = ArgForm::Positional;
  std::string long_name;   // without the leading "--"; empty for positionals
  char short_name = 0;     // 0 when the argument has no short form
  std::string value_name;  // shown in help and usage; empty for flags
  arg_matches::ValueKind kind = arg_matches::ValueKind::Text;
  Presence presence = Presence::Optional;
  std::string default_value;
  std::string help;
  std::string conflicts_with;  // id of an argument that may not be given together with this one
};

struct CommandSpec {
  std::string name;
  std::string about;
  bool hidden = false;
  std::string alias;  // hidden alias, accepted in place of the name and shown nowhere
  std::vector<ArgSpec> args;
  const std::vector<CommandSpec>* subcommands = nullptr;  // the table of a family (the top level, `live`)
  std::string version;                                    // non-empty only where -V/--version exists

  // Once the command line has chosen the row: `build` turns its parse result
  // into the value its handler takes (throwing cli_error::ConversionFailure),
  // `run` calls the handler with that value, and `fields_text` shows the
  // value's fields for diagnostics (" { id: \"tosk\" }", or nothing).
  std::function<std::any(arg_matches::ArgMatches&)> build;
  std::function<int(const std::any&)> run;
  std::function<std::string(const std::any&)> fields_text;

  bool is_family() const { return subcommands != nullptr; }
  // The row whose name or alias is the word.
  const CommandSpec* find_subcommand(const std::string& word) const;
};

}  // namespace vesk::cli::grammar
