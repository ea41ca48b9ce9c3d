// Errors of the command line: refusals of the grammar and failures of turning
// an accepted parse result into a command value.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk::cli::cli_error {

enum class ErrorKind {
  MissingSubcommand,        // a family was converted without a chosen command
  MissingRequiredArgument,  // a required value is absent
  InvalidSubcommand,        // a command word that no table defines
  UnknownArgument,          // an option, flag or value that the command does not take
  InvalidValue,             // a number that is not decimal or out of range
  ArgumentConflict,         // two arguments that exclude each other
  RepeatedArgument,         // an option or flag given twice
  MissingOptionValue,       // an option without its value
  UnexpectedValue,          // a value attached to a flag (--flag=x)
};

std::string_view error_kind_name(ErrorKind kind);

struct CliError {
  ErrorKind kind;
  std::string message;
};

// Thrown by a field that cannot be taken, to end a conversion at its first
// error; the conversion's entry turns it back into a CliResult.
struct ConversionFailure {
  CliError error;
};

// A command value or the error that stopped its conversion.
template <class T>
class [[nodiscard]] CliResult {
 public:
  CliResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  CliResult(CliError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const CliError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, CliError> v_;
};

}  // namespace vesk::cli::cli_error
