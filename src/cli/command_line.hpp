// The parse entry: an argument vector becomes a `Cli` value, a help or
// version text to print, or a usage error to report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/commands.hpp"

namespace vesk::cli::command_line {

// Usage errors exit with EX_USAGE; exit code 2 is reserved for the handoff
// between a poll and its wrapper and must never mean "bad arguments".
inline constexpr int kUsageErrorExit = 64;

struct CommandLine {
  enum class Kind { Run, Help, Version, UsageError };
  Kind kind = Kind::Run;
  std::optional<commands::Cli> cli;  // Run only
  std::string text;        // Help/Version: for stdout; UsageError: the report for stderr
  cli_error::ErrorKind error = cli_error::ErrorKind::UnknownArgument;  // UsageError only
};

// `args` excludes the program's own path.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The top-level help, shown when there is no command to run.
std::string top_level_help();

}  // namespace vesk::cli::command_line
