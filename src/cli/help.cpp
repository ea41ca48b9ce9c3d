/*
 * Renders help, usage, version and error texts from the same CommandSpec rows the parser matches,
 * so each text follows the rows. render_help and render_error both start from usage_line over the
 * command path. The help then adds a Commands section for a family or an Arguments section for a
 * leaf, and always ends with Options. Rows of every section pass through table, which pads them
 * into two aligned columns.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>

namespace vesk::cli::help {

using arg_matches::ValueKind;
using grammar::ArgForm;
using grammar::ArgSpec;
using grammar::CommandSpec;
using grammar::Presence;

namespace {

constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// True when any argument is an option or flag, which decides whether the usage line shows
// [OPTIONS].
bool has_options(const CommandSpec& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) { return a.form != ArgForm::Positional; });
}

// A list shows as [NAME]... whatever its presence; otherwise only a required positional gets angle
// brackets, so a defaulted one shows as optional.
std::string positional_usage(const ArgSpec& a) {
  if (a.kind == ValueKind::TextList) return "[" + a.value_name + "]...";
  if (a.presence == Presence::Required) return "<" + a.value_name + ">";
  return "[" + a.value_name + "]";
}

std::string option_left(const ArgSpec& a) {
  // Four spaces stand in for a missing "-x, " so long names line up: "-m, --message <MESSAGE>"
  // above "    --period <PERIOD>".
  std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  left += "--" + a.long_name;
  if (a.form == ArgForm::Option) left += " <" + a.value_name + ">";
  return left;
}

std::string described(const ArgSpec& a) {
  std::string text = a.help;
  if (a.presence == Presence::Defaulted) {
    if (!text.empty()) text += ' ';
    text += "[default: " + a.default_value + "]";
  }
  return text;
}

// Two-column rows aligned on the widest left cell (left cells are ASCII).
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // The gap is the width difference plus two. With left cells "start" and "list-psyches", start
    // gets 9 spaces before its text. An empty right cell leaves no trailing spaces.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

std::string commands_section(const CommandSpec& family) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sub : *family.subcommands) {
    if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
  }
  // The help row always comes after the table's rows, with hidden rows skipped, and it counts
  // toward the column width.
  rows.emplace_back("help", kHelpCommandAbout);
  return "Commands:\n" + table(rows);
}

std::string arguments_section(const CommandSpec& cmd) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& a : cmd.args) {
    if (a.form == ArgForm::Positional) rows.emplace_back(positional_usage(a), described(a));
  }
  // Empty when the command has no positional, which lets render_help drop the section together
  // with its blank line.
  return rows.empty() ? std::string() : "Arguments:\n" + table(rows);
}

std::string options_section(const CommandSpec& cmd) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& a : cmd.args) {
    if (a.form != ArgForm::Positional) rows.emplace_back(option_left(a), described(a));
  }
  rows.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) rows.emplace_back("-V, --version", "Print version");
  return "Options:\n" + table(rows);
}

}  // namespace

std::string display_name(const ArgSpec& arg) {
  if (arg.form == ArgForm::Positional) return positional_usage(arg);
  // Short forms are never shown here; a flag has no value name, while an option shows its own.
  if (arg.form == ArgForm::Flag) return "--" + arg.long_name;
  return "--" + arg.long_name + " <" + arg.value_name + ">";
}

std::string usage_line(const CommandPath& path) {
  std::string line;
  for (const CommandSpec* cmd : path) line += (line.empty() ? "" : " ") + cmd->name;
  const CommandSpec& cmd = *path.back();
  if (cmd.is_family()) {
    // The top level may run without a command (it shows help); `live` may not.
    return line + (path.size() == 1 ? " [COMMAND]" : " <COMMAND>");
  }
  if (has_options(cmd)) line += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.form == ArgForm::Positional) {
      line += ' ';
      line += positional_usage(a);
    }
  }
  return line;
}

std::string render_help(const CommandPath& path) {
  const CommandSpec& cmd = *path.back();
  std::string out = cmd.about + "\n\nUsage: " + usage_line(path) + "\n\n";
  if (cmd.is_family()) {
    out += commands_section(cmd) + "\n";
  } else {
    std::string args = arguments_section(cmd);
    if (!args.empty()) out += args + "\n";
  }
  return out + options_section(cmd);
}

std::string render_version(const CommandSpec& root) { return root.name + " " + root.version + "\n"; }

std::string render_error(const std::string& message, const CommandPath& path) {
  return "error: " + message + "\n\nUsage: " + usage_line(path) + "\n\nFor more information, try '--help'.\n";
}

}  // namespace vesk::cli::help
