// The command tree of vesk as declarative tables: every command, its
// arguments, their value kinds, defaults, help texts and conflicts. The generic
// parser (parser.hpp) reads nothing but these tables.
#pragma once

#include <string>
#include <vector>

namespace vesk::cli {

enum class ValueKind { Text, Flag, U64, U32, Path, TextList };
enum class ArgForm { Positional, Option, Flag };
enum class Presence { Required, Optional, Defaulted };

struct ArgSpec {
  std::string id;          // key in the parse result and field name of the command value
  ArgForm form = ArgForm::Positional;
  std::string long_name;   // without the leading "--"; empty for positionals
  char short_name = 0;     // 0 when the argument has no short form
  std::string value_name;  // shown in help and usage; empty for flags
  ValueKind kind = ValueKind::Text;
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
  std::vector<CommandSpec> subcommands;  // non-empty for a family (the top level, `live`)
  std::string version;                   // non-empty only where -V/--version exists

  bool is_family() const { return !subcommands.empty(); }
  const CommandSpec* find_subcommand(const std::string& word) const;
};

// The whole tree, built once: the top level `vesk` with its 29 commands, and
// the 15 commands of `live` inside it.
const CommandSpec& command_tree();

}  // namespace vesk::cli
