#include "cli/cli_error.hpp"

namespace vesk::cli::cli_error {

// Gives each error kind its enumerator's spelling as fixed text, for example "InvalidValue" for
// ErrorKind::InvalidValue.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::MissingSubcommand: return "MissingSubcommand";
    case ErrorKind::MissingRequiredArgument: return "MissingRequiredArgument";
    case ErrorKind::InvalidSubcommand: return "InvalidSubcommand";
    case ErrorKind::UnknownArgument: return "UnknownArgument";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::ArgumentConflict: return "ArgumentConflict";
    case ErrorKind::RepeatedArgument: return "RepeatedArgument";
    case ErrorKind::MissingOptionValue: return "MissingOptionValue";
    case ErrorKind::UnexpectedValue: return "UnexpectedValue";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to ErrorKind.
  return "Unknown";
}

}  // namespace vesk::cli::cli_error
