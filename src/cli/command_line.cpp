#include "cli/command_line.hpp"

#include <utility>

#include "cli/grammar.hpp"
#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace vesk::cli {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_args(command_tree(), args);
  CommandLine out;
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      out.kind = CommandLine::Kind::Help;
      out.text = std::move(parsed.text);
      return out;
    case ParseOutcome::Kind::Version:
      out.kind = CommandLine::Kind::Version;
      out.text = std::move(parsed.text);
      return out;
    case ParseOutcome::Kind::Error:
      out.kind = CommandLine::Kind::UsageError;
      out.error = parsed.error;
      out.text = std::move(parsed.text);
      return out;
    case ParseOutcome::Kind::Matched:
      break;
  }
  auto cli = Cli::from_matches(parsed.matches);
  if (!cli) {
    out.kind = CommandLine::Kind::UsageError;
    out.error = cli.error().kind;
    out.text = render_conversion_error(cli.error());
    return out;
  }
  out.cli = std::move(cli).value();
  return out;
}

std::string top_level_help() { return render_help({&command_tree()}); }

}  // namespace vesk::cli
