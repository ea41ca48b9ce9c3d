/*
 * Moves typed values out of a parse result into the fields of a command's struct, and renders
 * those fields as debug text. `single` and `at_most_one` take every value under an id and keep the
 * first. A missing required value throws `ConversionFailure`, which ends the enclosing conversion.
 * The `take` overload is chosen by the field's C++ type, and that type fixes the value kind asked
 * of the matches.
 */
#include "cli/field.hpp"

#include <cstdio>
#include <utility>

#include "cli/cli_error.hpp"

namespace vesk::cli::field {
namespace {

using arg_matches::ArgMatches;
using arg_matches::Value;

Value single(ArgMatches& m, std::string_view id, ValueKind kind) {
  auto values = m.take(id, kind);
  // A required id with no values stops the conversion at this field. For example, a missing
  // "target" gives the message "...not provided: target".
  if (values.empty()) {
    throw cli_error::ConversionFailure{{cli_error::ErrorKind::MissingRequiredArgument,
                                        "the following required argument was not provided: " + std::string(id)}};
  }
  // Only the first value is kept; any further values pushed under the id are dropped along with
  // the vector.
  return std::move(values.front());
}

std::optional<Value> at_most_one(ArgMatches& m, std::string_view id, ValueKind kind) {
  auto values = m.take(id, kind);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

void take(ArgMatches& m, std::string_view id, std::string& out) {
  // The kind passed to take must equal the slot's declared kind, otherwise take throws Fatal
  // before std::get runs.
  out = std::get<std::string>(single(m, id, ValueKind::Text));
}
void take(ArgMatches& m, std::string_view id, bool& out) { out = std::get<bool>(single(m, id, ValueKind::Flag)); }
void take(ArgMatches& m, std::string_view id, std::uint64_t& out) {
  out = std::get<std::uint64_t>(single(m, id, ValueKind::U64));
}
void take(ArgMatches& m, std::string_view id, std::uint32_t& out) {
  out = std::get<std::uint32_t>(single(m, id, ValueKind::U32));
}

void take(ArgMatches& m, std::string_view id, std::optional<std::string>& out) {
  // An absent value leaves `out` as it was, so the struct's default stays in place.
  if (auto v = at_most_one(m, id, ValueKind::Text)) out = std::get<std::string>(std::move(*v));
}
void take(ArgMatches& m, std::string_view id, std::optional<std::uint64_t>& out) {
  if (auto v = at_most_one(m, id, ValueKind::U64)) out = std::get<std::uint64_t>(*v);
}
void take(ArgMatches& m, std::string_view id, std::optional<std::filesystem::path>& out) {
  // Path values are stored as text and become a filesystem path only here.
  if (auto v = at_most_one(m, id, ValueKind::Path)) out = std::filesystem::path(std::get<std::string>(std::move(*v)));
}
void take(ArgMatches& m, std::string_view id, std::vector<std::string>& out) {
  // Appends to `out` instead of replacing it. No values leaves `out` unchanged, and a missing list
  // is never an error.
  for (auto& v : m.take(id, ValueKind::TextList)) out.push_back(std::get<std::string>(std::move(v)));
}

std::string text_of(const std::string& v) { return debug_quoted(v); }
std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(std::uint64_t v) { return std::to_string(v); }
std::string text_of(std::uint32_t v) { return std::to_string(v); }
// Renders the path's native string, so paths are quoted and escaped the same way as text.
std::string text_of(const std::filesystem::path& v) { return debug_quoted(v.native()); }
std::string text_of(const std::vector<std::string>& v) {
  std::string out = "[";
  // Elements are separated by ", ", so {"a", "b"} renders as ["a", "b"] and an empty list as [].
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_quoted(v[i]);
  return out + "]";
}

}  // namespace vesk::cli::field
