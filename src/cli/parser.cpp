/*
 * Walks the argument vector once, down the command tree. A family reads leading help or version
 * flags and a subcommand word, pushing each chosen row onto the path. A leaf then matches options,
 * flags and positionals into an ArgMatches. A usage fault is thrown as a Refusal and caught only
 * in run, which renders it against the path reached so far, so the error's usage line names the
 * deepest command entered. Help and version texts pass up through each family unchanged; only a
 * Matched result is nested under its subcommand's name.
 */
#include "cli/parser.hpp"

#include <cstddef>
#include <set>
#include <utility>

#include "cli/help.hpp"

namespace vesk::cli::parser {

using arg_matches::ArgMatches;
using arg_matches::Value;
using arg_matches::ValueKind;
using cli_error::ErrorKind;
using grammar::ArgForm;
using grammar::ArgSpec;
using grammar::CommandSpec;
using grammar::Presence;
using help::CommandPath;
using help::display_name;

namespace {

// Carries an error kind and message from the point of refusal up to Parser::run, the only place it
// is caught.
struct Refusal {
  ErrorKind kind;
  std::string message;
};

// A lone "-" is not option-like, so it is taken as a value or positional.
bool is_option_like(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

Value convert(const ArgSpec& a, const std::string& token) {
  // Text, path and list tokens pass through unchanged. Numbers go through read_decimal with the
  // kind's ceiling, so a U32 argument given 4294967296 is refused with "number too large to fit in
  // target type".
  if (a.kind != ValueKind::U64 && a.kind != ValueKind::U32) return token;
  const std::uint64_t max = a.kind == ValueKind::U32 ? 0xFFFFFFFFull : ~std::uint64_t{0};
  std::uint64_t n = 0;
  if (auto reason = read_decimal(token, max, n)) {
    throw Refusal{ErrorKind::InvalidValue, "invalid value '" + token + "' for '" + display_name(a) + "': " + *reason};
  }
  if (a.kind == ValueKind::U32) return static_cast<std::uint32_t>(n);
  return n;
}

ParseOutcome shown(ParseOutcome::Kind kind, std::string text) {
  ParseOutcome out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  ParseOutcome run(const CommandSpec& root) {
    path_ = {&root};
    try {
      return parse_command(0);
    } catch (const Refusal& r) {
      ParseOutcome out;
      out.kind = ParseOutcome::Kind::Error;
      out.error = r.kind;
      out.text = help::render_error(r.message, path_);
      return out;
    }
  }

 private:
  const std::vector<std::string>& args_;
  CommandPath path_;

  ParseOutcome parse_command(std::size_t pos) {
    return path_.back()->is_family() ? parse_family(pos) : parse_leaf(pos);
  }

  ParseOutcome help_text() const { return shown(ParseOutcome::Kind::Help, help::render_help(path_)); }

  ParseOutcome parse_family(std::size_t pos) {
    const CommandSpec& family = *path_.back();
    bool after_dashes = false;
    // The loop stops at the first plain word, or just after "--", which makes the next token the
    // subcommand word even if it starts with '-'.
    for (; pos < args_.size() && !after_dashes; ++pos) {
      const std::string& tok = args_[pos];
      if (tok == "--") {
        after_dashes = true;
      } else if (tok == "-h" || tok == "--help") {
        return help_text();
      } else if (!family.version.empty() && (tok == "-V" || tok == "--version")) {
        return shown(ParseOutcome::Kind::Version, help::render_version(family));
      } else if (is_option_like(tok)) {
        throw Refusal{ErrorKind::UnknownArgument, "unexpected argument '" + tok + "' found"};
      } else {
        break;
      }
    }
    // A family given no command shows its help in place of running anything.
    if (pos >= args_.size()) return help_text();
    const std::string& word = args_[pos];
    if (word == "help") return help_for(pos + 1);
    const CommandSpec* sub = family.find_subcommand(word);
    if (!sub) throw Refusal{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'"};
    path_.push_back(sub);
    ParseOutcome inner = parse_command(pos + 1);
    if (inner.kind != ParseOutcome::Kind::Matched) return inner;
    ParseOutcome out;
    out.matches.set_subcommand(sub->name, std::move(inner.matches));  // an alias reaches here as its command's word
    return out;
  }

  // `help <command>...`: the help of the named command, walking down families.
  ParseOutcome help_for(std::size_t pos) {
    // "help live start" pushes live, then start, and renders start's help. A word after a leaf, or
    // a word no row names, is refused.
    for (; pos < args_.size(); ++pos) {
      const CommandSpec* sub = path_.back()->is_family() ? path_.back()->find_subcommand(args_[pos]) : nullptr;
      if (!sub) throw Refusal{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + args_[pos] + "'"};
      path_.push_back(sub);
    }
    return help_text();
  }

  const ArgSpec* find_long(const std::string& name) const {
    for (const auto& a : path_.back()->args) {
      if (a.form != ArgForm::Positional && a.long_name == name) return &a;
    }
    return nullptr;
  }

  const ArgSpec* find_short(char c) const {
    for (const auto& a : path_.back()->args) {
      if (a.form != ArgForm::Positional && a.short_name == c) return &a;
    }
    return nullptr;
  }

  // Exclusion is checked from both sides, so a conflicts_with on either argument refuses the pair
  // whichever comes first on the line.
  void check_conflicts(const ArgSpec& a, const std::set<std::string>& seen) const {
    for (const auto& other : path_.back()->args) {
      bool excludes = other.id == a.conflicts_with || other.conflicts_with == a.id;
      if (excludes && seen.count(other.id)) {
        throw Refusal{ErrorKind::ArgumentConflict,
                      "the argument '" + display_name(a) + "' cannot be used with '" + display_name(other) + "'"};
      }
    }
  }

  // Records one option or flag; gives the position of the last token it used.
  std::size_t take_option(const ArgSpec& a, const std::optional<std::string>& attached, std::size_t pos,
                          ArgMatches& m, std::set<std::string>& seen) const {
    if (seen.count(a.id)) {
      throw Refusal{ErrorKind::RepeatedArgument, "the argument '" + display_name(a) + "' cannot be used multiple times"};
    }
    check_conflicts(a, seen);
    seen.insert(a.id);
    if (a.form == ArgForm::Flag) {
      // Short flags do not bundle: with a flag -a, the token "-ab" gives attached "b" and is
      // refused here.
      if (attached) {
        throw Refusal{ErrorKind::UnexpectedValue,
                      "unexpected value '" + *attached + "' for '" + display_name(a) + "' found; no more were expected"};
      }
      m.push(a.id, true);
      return pos;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (pos + 1 < args_.size() && !is_option_like(args_[pos + 1])) {
      value = args_[++pos];
    } else {
      throw Refusal{ErrorKind::MissingOptionValue,
                    "a value is required for '" + display_name(a) + "' but none was supplied"};
    }
    m.push(a.id, convert(a, value));
    return pos;
  }

  ParseOutcome parse_leaf(std::size_t pos) {
    const CommandSpec& cmd = *path_.back();
    ArgMatches m;
    std::vector<const ArgSpec*> positionals;
    for (const auto& a : cmd.args) {
      // Every id is defined with its kind first, so later reads can tell an absent value from an
      // id the grammar lacks.
      m.define(a.id, a.kind);
      if (a.form == ArgForm::Positional) positionals.push_back(&a);
    }
    std::set<std::string> seen;
    std::size_t next = 0;
    bool only_values = false;  // after "--", or inside a trailing list
    for (; pos < args_.size(); ++pos) {
      const std::string& tok = args_[pos];
      if (!only_values && tok == "--") {
        only_values = true;
        continue;
      }
      if (!only_values && tok.rfind("--", 0) == 0) {
        auto eq = tok.find('=');
        std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = tok.substr(eq + 1);
        // "--help=x" is not help; it goes to find_long and is refused unless the command defines
        // an argument named help.
        if (name == "help" && !attached) return help_text();
        const ArgSpec* a = find_long(name);
        if (!a) throw Refusal{ErrorKind::UnknownArgument, "unexpected argument '--" + name + "' found"};
        pos = take_option(*a, attached, pos, m, seen);
        continue;
      }
      if (!only_values && is_option_like(tok)) {
        if (tok == "-h") return help_text();
        const ArgSpec* a = find_short(tok[1]);
        if (!a) throw Refusal{ErrorKind::UnknownArgument, "unexpected argument '" + tok + "' found"};
        std::optional<std::string> attached;
        // "-mhi" and "-m=hi" both attach "hi"; a bare "-m" takes the next token instead.
        if (tok.size() > 2) attached = tok.substr(tok[2] == '=' ? 3 : 2);
        pos = take_option(*a, attached, pos, m, seen);
        continue;
      }
      // Tokens past the last positional are refused. A list never reaches this, because next stays
      // on it.
      if (next >= positionals.size()) throw Refusal{ErrorKind::UnknownArgument, "unexpected argument '" + tok + "' found"};
      const ArgSpec& p = *positionals[next];
      m.push(p.id, convert(p, tok));
      if (p.kind == ValueKind::TextList) {
        only_values = true;  // every later token belongs to the list
      } else {
        ++next;
      }
    }
    finish(cmd, m, seen);
    ParseOutcome out;
    out.matches = std::move(m);
    return out;
  }

  // Missing required values are refused; flags not given record false and
  // absent defaulted arguments take their default through the same reader.
  static void finish(const CommandSpec& cmd, ArgMatches& m, const std::set<std::string>& seen) {
    // All missing required arguments are gathered into one refusal, each on its own indented line,
    // as in "not provided:\n  <ID>".
    std::string missing;
    for (const auto& a : cmd.args) {
      if (a.presence == Presence::Required && !m.has_values(a.id)) missing += "\n  " + display_name(a);
    }
    if (!missing.empty()) {
      throw Refusal{ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:" + missing};
    }
    for (const auto& a : cmd.args) {
      if (a.form == ArgForm::Flag && !seen.count(a.id)) m.push(a.id, false);
      // Defaults pass through convert, so a numeric default that does not read is refused as
      // InvalidValue at parse time.
      if (a.presence == Presence::Defaulted && !m.has_values(a.id)) m.push(a.id, convert(a, a.default_value));
    }
  }
};

}  // namespace

std::optional<std::string> read_decimal(const std::string& token, std::uint64_t max, std::uint64_t& out) {
  // Every character is checked before any arithmetic, so "99999999999999999999x" reports an
  // invalid digit rather than overflow. "+5" is refused, and "007" reads as 7.
  if (token.empty()) return "cannot parse integer from empty string";
  std::uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  for (char c : token) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses when n*10+digit would exceed max, without computing it. For max 4294967295 and n
    // 429496729, digit 6 gives the limit (4294967295-6)/10 = 429496728 and is refused. Digit 5
    // gives 429496729 and is accepted.
    if (n > (max - digit) / 10) return "number too large to fit in target type";
    n = n * 10 + digit;
  }
  out = n;
  return std::nullopt;
}

ParseOutcome parse_args(const CommandSpec& root, const std::vector<std::string>& args) {
  return Parser(args).run(root);
}

}  // namespace vesk::cli::parser
