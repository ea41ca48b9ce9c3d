// One generic parser for a command tree of grammar.hpp. It matches an
// argument vector against the tables and gives a parse result, a help or
// version text, or a usage error; it never runs a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/arg_matches.hpp"
#include "cli/cli_error.hpp"
#include "cli/grammar.hpp"

namespace vesk::cli::parser {

struct ParseOutcome {
  enum class Kind { Matched, Help, Version, Error };
  Kind kind = Kind::Matched;
  arg_matches::ArgMatches matches;          // Matched: the accepted parse result
  std::string text;            // Help/Version: the text to print; Error: the rendered report
  cli_error::ErrorKind error = cli_error::ErrorKind::UnknownArgument;  // Error only
};

// `args` excludes the program's own path.
ParseOutcome parse_args(const grammar::CommandSpec& root, const std::vector<std::string>& args);

// Strict decimal reader: digits only (no sign, prefix or suffix), no wrap-around.
// Gives the reason for a refusal, or nothing when `out` holds the number.
std::optional<std::string> read_decimal(const std::string& token, std::uint64_t max, std::uint64_t& out);

}  // namespace vesk::cli::parser
