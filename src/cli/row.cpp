/*
 * Builds the ArgSpec for each argument kind the row builder adds, deriving the id from its names,
 * and adapts a handler that takes nothing.
 */
#include "cli/row.hpp"

#include <algorithm>

#include "common/strings.hpp"

namespace vesk::cli::row {
namespace {

// "dry-run" becomes dry_run.
std::string id_of_long(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Only Required or Optional come from a member kind; Row::default_value sets Defaulted later.
grammar::Presence presence(bool required) {
  return required ? grammar::Presence::Required : grammar::Presence::Optional;
}

}  // namespace

grammar::ArgSpec positional_arg(std::string value_name, arg_matches::ValueKind kind, bool required,
                                std::string help) {
  grammar::ArgSpec a;
  // "SELF_ID" gives id self_id, while the value name keeps its case for help.
  a.id = strings::ascii_lower(value_name);
  a.form = grammar::ArgForm::Positional;
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.presence = presence(required);
  a.help = std::move(help);
  return a;
}

grammar::ArgSpec option_arg(std::string long_name, std::string value_name, arg_matches::ValueKind kind,
                            bool required, std::string help) {
  grammar::ArgSpec a;
  a.id = id_of_long(long_name);
  a.form = grammar::ArgForm::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.presence = presence(required);
  a.help = std::move(help);
  return a;
}

grammar::ArgSpec flag_arg(std::string long_name, std::string help) {
  grammar::ArgSpec a;
  a.id = id_of_long(long_name);
  a.form = grammar::ArgForm::Flag;
  a.long_name = std::move(long_name);
  // A flag's presence stays Optional and its value name empty; the parser records false when the
  // flag is absent.
  a.kind = arg_matches::ValueKind::Flag;
  a.help = std::move(help);
  return a;
}

Row<NoArgs> command(std::string_view name, std::string about, int (*run)()) {
  // The wrapper ignores the empty NoArgs value, so this row's build and run work as for any other
  // struct.
  return Row<NoArgs>(std::string(name), std::move(about), [run](const NoArgs&) { return run(); });
}

}  // namespace vesk::cli::row
