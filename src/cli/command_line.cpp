/*
 * Runs the grammar over the argument vector against the command tree. Help, version and parse
 * errors pass straight through as text. A matched parse is then converted into a typed `Cli`. A
 * conversion failure is reported the same way as a grammar error, with the top-level usage.
 */
#include "cli/command_line.hpp"

#include <utility>

#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "cli/table.hpp"

namespace vesk::cli::command_line {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  parser::ParseOutcome parsed = parser::parse_args(table::command_tree(), args);
  CommandLine out;
  switch (parsed.kind) {
    case parser::ParseOutcome::Kind::Help:
      out.kind = CommandLine::Kind::Help;
      out.text = std::move(parsed.text);
      return out;
    case parser::ParseOutcome::Kind::Version:
      out.kind = CommandLine::Kind::Version;
      out.text = std::move(parsed.text);
      return out;
    case parser::ParseOutcome::Kind::Error:
      out.kind = CommandLine::Kind::UsageError;
      // The grammar's own error kind and rendered report are kept as they are.
      out.error = parsed.error;
      out.text = std::move(parsed.text);
      return out;
    case parser::ParseOutcome::Kind::Matched:
      break;
  }
  // The conversion moves values out of parsed.matches, so that parse result is not read again
  // afterwards.
  auto cli = commands::Cli::from_matches(parsed.matches);
  if (!cli) {
    out.kind = CommandLine::Kind::UsageError;
    // Conversion errors become usage errors too, so they share the same exit status and stderr
    // path as grammar refusals.
    out.error = cli.error().kind;
    out.text = commands::render_conversion_error(cli.error());
    return out;
  }
  out.cli = std::move(cli).value();
  return out;
}

// Renders help for the root of the command tree alone, as a path of one node.
std::string top_level_help() { return help::render_help({&table::command_tree()}); }

}  // namespace vesk::cli::command_line
