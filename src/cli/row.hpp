// The builder of one table row: a command's words, its arguments, its help
// texts and its handler, written together. Each argument names the member of
// the handler's value that it fills, so its value kind follows from the
// member's type (field.hpp) and its id from its names: a positional's id is
// its value name in lower case, an option's or flag's its long name with '-'
// as '_'. The row converts a parse result into the handler's value, runs the
// handler with it, and shows it for diagnostics.
//
//   command("ring", "Send a message and wait for reply (alias: ask)", send::run_ring)
//       .alias("ask")
//       .positional("TARGET", &send::RingArgs::target)
//       .positional("FROM", &send::RingArgs::from)
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arg_matches.hpp"
#include "cli/cli_error.hpp"
#include "cli/field.hpp"
#include "cli/grammar.hpp"

namespace vesk::cli::row {

// The argument specs, ids derived as above; `required` is the member kind's.
grammar::ArgSpec positional_arg(std::string value_name, arg_matches::ValueKind kind, bool required, std::string help);
grammar::ArgSpec option_arg(std::string long_name, std::string value_name, arg_matches::ValueKind kind,
                            bool required, std::string help);
grammar::ArgSpec flag_arg(std::string long_name, std::string help);

template <class Args>
class Row {
 public:
  Row(std::string name, std::string about, std::function<int(const Args&)> run) : run_(std::move(run)) {
    spec_.name = std::move(name);
    spec_.about = std::move(about);
  }

  // A value by position; positionals bind in the order they are added. A list
  // member takes every later token once its first value is taken.
  template <class T>
  Row& positional(std::string value_name, T Args::*member, std::string help = {}) {
    using K = field::Kind<T>;
    return add(positional_arg(std::move(value_name), K::value, K::required, std::move(help)), member);
  }
  // --long-name VALUE (or --long-name=VALUE).
  template <class T>
  Row& option(std::string long_name, std::string value_name, T Args::*member, std::string help = {}) {
    using K = field::Kind<T>;
    return add(option_arg(std::move(long_name), std::move(value_name), K::value, K::required, std::move(help)),
               member);
  }
  Row& flag(std::string long_name, bool Args::*member, std::string help = {}) {
    return add(flag_arg(std::move(long_name), std::move(help)), member);
  }

  // Of the argument added last: the value the grammar supplies when the line
  // gives none (shown in help), its short form, an argument it excludes.
  Row& default_value(std::string value) {
    spec_.args.back().presence = grammar::Presence::Defaulted;
    spec_.args.back().default_value = std::move(value);
    return *this;
  }
  Row& short_name(char c) {
    spec_.args.back().short_name = c;
    return *this;
  }
  Row& conflicts_with(std::string id) {
    spec_.args.back().conflicts_with = std::move(id);
    return *this;
  }

  // Of the command: left out of the help's command list; a second word for it
  // that is accepted and shown nowhere.
  Row& hidden() {
    spec_.hidden = true;
    return *this;
  }
  Row& alias(std::string word) {
    spec_.alias = std::move(word);
    return *this;
  }

  operator grammar::CommandSpec() const {  // NOLINT: a row stands in its table as its spec
    grammar::CommandSpec spec = spec_;
    spec.build = [fields = fields_](arg_matches::ArgMatches& m) {
      Args args{};
      for (const auto& f : fields) f.take(m, args);
      return std::any(std::move(args));
    };
    spec.run = [run = run_](const std::any& value) { return run(std::any_cast<const Args&>(value)); };
    spec.fields_text = [fields = fields_](const std::any& value) {
      const auto& args = std::any_cast<const Args&>(value);
      std::string out;
      for (const auto& f : fields) out += (out.empty() ? " { " : ", ") + f.text(args);
      return out.empty() ? out : out + " }";
    };
    return spec;
  }

 private:
  struct Field {
    std::function<void(arg_matches::ArgMatches&, Args&)> take;
    std::function<std::string(const Args&)> text;  // "id: value"
  };

  template <class T>
  Row& add(grammar::ArgSpec arg, T Args::*member) {
    fields_.push_back({[id = arg.id, member](arg_matches::ArgMatches& m, Args& a) { field::take(m, id, a.*member); },
                       [id = arg.id, member](const Args& a) { return id + ": " + field::text_of(a.*member); }});
    spec_.args.push_back(std::move(arg));
    return *this;
  }

  grammar::CommandSpec spec_;
  std::function<int(const Args&)> run_;
  std::vector<Field> fields_;
};

// A row whose handler takes the value of `Args`.
template <class Args>
Row<Args> command(std::string_view name, std::string about, int (*run)(const Args&)) {
  return Row<Args>(std::string(name), std::move(about), run);
}

// A row whose handler takes nothing: the command has no arguments.
struct NoArgs {};
Row<NoArgs> command(std::string_view name, std::string about, int (*run)());

// A row whose handler is also told the command's word, for the texts of a
// handler that serves more than one command.
template <class Args>
Row<Args> command(std::string_view name, std::string about, int (*run)(std::string_view word, const Args&)) {
  return Row<Args>(std::string(name), std::move(about),
                   [run, word = std::string(name)](const Args& args) { return run(word, args); });
}

// The row of a family (`live`): its value is a command of the family's own
// table, held in its one field, `command`. `Family` is built by
// Family::from_matches, runs by run() and shows by to_text(family).
template <class Family>
grammar::CommandSpec family(std::string_view name, std::string about, const std::vector<grammar::CommandSpec>& rows) {
  grammar::CommandSpec spec;
  spec.name = std::string(name);
  spec.about = std::move(about);
  spec.subcommands = &rows;
  spec.build = [](arg_matches::ArgMatches& m) {
    auto chosen = Family::from_matches(m);
    if (!chosen) throw cli_error::ConversionFailure{chosen.error()};
    return std::any(std::move(chosen).value());
  };
  spec.run = [](const std::any& value) { return std::any_cast<const Family&>(value).run(); };
  spec.fields_text = [](const std::any& value) {
    return " { command: " + to_text(std::any_cast<const Family&>(value)) + " }";
  };
  return spec;
}

}  // namespace vesk::cli::row
