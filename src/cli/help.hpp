// Generated help, usage, version and error texts, laid out like clap's:
// about, "Usage:", "Commands:", "Arguments:", "Options:".
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace vesk::cli::help {

// The chain of commands from the top level down to the one concerned.
using CommandPath = std::vector<const grammar::CommandSpec*>;

std::string usage_line(const CommandPath& path);  // e.g. "vesk live start [OPTIONS] <ID>"
std::string render_help(const CommandPath& path);
std::string render_version(const grammar::CommandSpec& root);
// "error: {message}", the usage, and the hint to try --help.
std::string render_error(const std::string& message, const CommandPath& path);

// How an argument is named in messages: "--timeout <TIMEOUT>", "<ID>", "--all".
std::string display_name(const grammar::ArgSpec& arg);

}  // namespace vesk::cli::help
