// The session's environment file (CLAUDE_ENV_FILE): shell lines the agent CLI
// sources before every command of the session's shell, so that `$VESK` and
// its kin reach the agent. Every value is written as one shell word that
// gives the exact value back, whatever the path holds (a blank, a quote,
// `$`, a backtick, a line break), and stays on one line, so that the lines
// can be rewritten and read back one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::env_file {

// The value as one shell word: between double quotes, with '"', '$', '`' and
// '\' escaped by a backslash; a CR or LF leaves the quotes for $'\r' or
// $'\n' (bash and zsh both read that form).
std::string quote(std::string_view value);

// "export NAME=<quoted value>\n"
std::string export_line(std::string_view name, std::string_view value);

// The value of the last line that sets NAME as `export NAME=<word>`, the
// word in any of the quoted forms quote() writes or in single quotes; none
// when no line does. A line whose word the shell would expand (an unquoted
// `$`, a backtick) or that does not end after its word gives nothing and
// leaves an earlier value standing.
std::optional<std::string> last_export(std::string_view text, std::string_view name);

}  // namespace vesk::env_file
