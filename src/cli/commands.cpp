#include "cli/commands.hpp"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "cli/grammar.hpp"
#include "cli/help.hpp"

namespace vesk::cli {
namespace {

// Ends a conversion at the first error; caught at the from_matches boundary.
struct ConversionFailure {
  CliError error;
};

// Takes each field's value out of a parse result by the field's type.
class FieldTaker {
 public:
  explicit FieldTaker(ArgMatches& matches) : m_(matches) {}

  void operator()(std::string_view id, std::string& out) { out = std::get<std::string>(single(id, ValueKind::Text)); }
  void operator()(std::string_view id, bool& out) { out = std::get<bool>(single(id, ValueKind::Flag)); }
  void operator()(std::string_view id, std::uint64_t& out) { out = std::get<std::uint64_t>(single(id, ValueKind::U64)); }
  void operator()(std::string_view id, std::uint32_t& out) { out = std::get<std::uint32_t>(single(id, ValueKind::U32)); }

  void operator()(std::string_view id, OptText& out) {
    auto values = m_.take(id, ValueKind::Text);
    if (!values.empty()) out = std::get<std::string>(std::move(values.front()));
  }
  void operator()(std::string_view id, OptU64& out) {
    auto values = m_.take(id, ValueKind::U64);
    if (!values.empty()) out = std::get<std::uint64_t>(values.front());
  }
  void operator()(std::string_view id, OptPath& out) {
    auto values = m_.take(id, ValueKind::Path);
    if (!values.empty()) out = std::filesystem::path(std::get<std::string>(std::move(values.front())));
  }
  void operator()(std::string_view id, TextList& out) {
    for (auto& v : m_.take(id, ValueKind::TextList)) out.push_back(std::get<std::string>(std::move(v)));
  }
  void operator()(std::string_view, Live& out) {
    auto live = Live::from_matches(m_);
    if (!live) throw ConversionFailure{live.error()};
    out = std::move(live).value();
  }

 private:
  ArgMatches& m_;

  Value single(std::string_view id, ValueKind kind) {
    auto values = m_.take(id, kind);
    if (values.empty()) {
      throw ConversionFailure{{ErrorKind::MissingRequiredArgument,
                               "the following required argument was not provided: " + std::string(id)}};
    }
    return std::move(values.front());
  }
};

// The first alternative of the family whose word equals `word`, in table order.
template <class Variant, std::size_t... I>
std::optional<Variant> build_by_word(std::string_view word, ArgMatches& matches, std::index_sequence<I...>) {
  std::optional<Variant> out;
  auto attempt = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (out || T::word != word) return;
    T v{};
    FieldTaker taker(matches);
    T::fields(v, taker);
    out.emplace(std::move(v));
  };
  (attempt(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  return out;
}

template <class Family>
CliResult<Family> family_from_matches(ArgMatches& matches) {
  using Variant = typename Family::Variant;
  auto chosen = matches.take_subcommand();
  if (!chosen) return CliError{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  try {
    auto built = build_by_word<Variant>(chosen->first, chosen->second,
                                        std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (!built) {
      return CliError{ErrorKind::InvalidSubcommand, "the subcommand '" + chosen->first + "' wasn't recognized"};
    }
    return Family{std::move(*built)};
  } catch (const ConversionFailure& failure) {
    return failure.error;
  }
}

template <class Variant, std::size_t... I>
bool is_word_of(std::string_view word, std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, Variant>::word == word) || ...);
}

// Diagnostic text of one value, in the style of a debug print.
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

std::string text_of(const std::string& v) { return debug_quoted(v); }
std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(std::uint64_t v) { return std::to_string(v); }
std::string text_of(std::uint32_t v) { return std::to_string(v); }
std::string text_of(const std::filesystem::path& v) { return debug_quoted(v.native()); }
std::string text_of(const Live& v) { return to_text(v); }
std::string text_of(const TextList& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_quoted(v[i]);
  return out + "]";
}
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? "Some(" + text_of(*v) + ")" : "None";
}

template <class T>
std::string variant_text(const T& v) {
  std::string fields;
  T::fields(v, [&](std::string_view id, const auto& value) {
    fields += (fields.empty() ? " { " : ", ") + std::string(id) + ": " + text_of(value);
  });
  return std::string(T::name) + (fields.empty() ? "" : fields + " }");
}

}  // namespace

CliResult<Live> Live::from_matches(ArgMatches& matches) { return family_from_matches<Live>(matches); }

CliResult<Commands> Commands::from_matches(ArgMatches& matches) { return family_from_matches<Commands>(matches); }

bool Commands::is_command_name(std::string_view word) {
  return is_word_of<Variant>(word, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

std::string_view Live::word() const {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::word; }, value);
}

std::string_view Commands::word() const {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::word; }, value);
}

CliResult<Cli> Cli::from_matches(ArgMatches& matches) {
  const std::string* word = matches.subcommand_name();
  if (!word || !Commands::is_command_name(*word)) return Cli{};
  auto command = Commands::from_matches(matches);
  if (!command) return command.error();
  return Cli{std::move(command).value()};
}

std::string to_text(const Live& command) {
  return std::visit([](const auto& v) { return variant_text(v); }, command.value);
}

std::string to_text(const Commands& command) {
  return std::visit([](const auto& v) { return variant_text(v); }, command.value);
}

std::string to_text(const Cli& cli) {
  return "Cli { command: " + (cli.command ? "Some(" + to_text(*cli.command) + ")" : std::string("None")) + " }";
}

std::string render_conversion_error(const CliError& error) {
  return render_error(error.message, {&command_tree()});
}

}  // namespace vesk::cli
