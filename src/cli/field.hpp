// The members a command's value may hold, as the command line fills them: the
// value kind the grammar reads for each member type, whether the line must
// give it, how it is taken out of a parse result and how diagnostics show it.
// A member of any other type does not compile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_matches.hpp"

namespace vesk::cli::field {

using arg_matches::ValueKind;

// Plain values must be given (or defaulted by the grammar); optional values
// and lists may be left out, and a flag left out reads false.
template <class T>
struct Kind;
template <ValueKind K, bool Required>
struct KindOf {
  static constexpr ValueKind value = K;
  static constexpr bool required = Required;
};
template <> struct Kind<std::string> : KindOf<ValueKind::Text, true> {};
template <> struct Kind<bool> : KindOf<ValueKind::Flag, false> {};
template <> struct Kind<std::uint64_t> : KindOf<ValueKind::U64, true> {};
template <> struct Kind<std::uint32_t> : KindOf<ValueKind::U32, true> {};
template <> struct Kind<std::optional<std::string>> : KindOf<ValueKind::Text, false> {};
template <> struct Kind<std::optional<std::uint64_t>> : KindOf<ValueKind::U64, false> {};
template <> struct Kind<std::optional<std::filesystem::path>> : KindOf<ValueKind::Path, false> {};
template <> struct Kind<std::vector<std::string>> : KindOf<ValueKind::TextList, false> {};

// Moves the values under `id` into the member. A text, flag or number whose id
// holds no value throws cli_error::ConversionFailure; an id the parse result
// does not define, or defines with another kind, throws Fatal.
void take(arg_matches::ArgMatches& m, std::string_view id, std::string& out);
void take(arg_matches::ArgMatches& m, std::string_view id, bool& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::uint64_t& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::uint32_t& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::optional<std::string>& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::optional<std::uint64_t>& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::optional<std::filesystem::path>& out);
void take(arg_matches::ArgMatches& m, std::string_view id, std::vector<std::string>& out);

// Diagnostic text of a member, in the style of a debug print: "quoted \"text\"",
// true, 42, Some(..) or None, [..].
std::string text_of(const std::string& v);
std::string text_of(bool v);
std::string text_of(std::uint64_t v);
std::string text_of(std::uint32_t v);
std::string text_of(const std::filesystem::path& v);
std::string text_of(const std::vector<std::string>& v);
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? "Some(" + text_of(*v) + ")" : "None";
}

}  // namespace vesk::cli::field
