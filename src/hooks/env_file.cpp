#include "hooks/env_file.hpp"

#include "common/text_lines.hpp"

namespace vesk::env_file {
namespace {

// Reads one `$'...'` body from `in` (past the opening quote) into `out`:
// the escapes quote() writes and the common ones besides.
bool read_ansi_c(std::string_view& in, std::string& out) {
  while (!in.empty()) {
    const char c = in.front();
    in.remove_prefix(1);
    if (c == '\'') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (in.empty()) return false;
    const char e = in.front();
    in.remove_prefix(1);
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': case '\'': case '"': out += e; break;
      default: return false;
    }
  }
  return false;
}

// Inside double quotes a backslash escapes only these.
bool escapable_in_double_quotes(char c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

bool read_double_quoted(std::string_view& in, std::string& out) {
  while (!in.empty()) {
    const char c = in.front();
    in.remove_prefix(1);
    if (c == '"') return true;
    if (c == '$' || c == '`') return false;  // an expansion: no fixed value
    if (c == '\\' && !in.empty() && escapable_in_double_quotes(in.front())) {
      out += in.front();
      in.remove_prefix(1);
      continue;
    }
    out += c;
  }
  return false;
}

bool read_single_quoted(std::string_view& in, std::string& out) {
  const std::size_t end = in.find('\'');
  if (end == std::string_view::npos) return false;
  out.append(in.substr(0, end));
  in.remove_prefix(end + 1);
  return true;
}

// The word at the start of `in`, up to the end of the line or trailing
// blanks; none for anything the shell would expand or a quote left open.
std::optional<std::string> read_word(std::string_view in) {
  std::string out;
  while (!in.empty() && in.front() != ' ' && in.front() != '\t') {
    const char c = in.front();
    in.remove_prefix(1);
    bool ok = true;
    if (c == '"') {
      ok = read_double_quoted(in, out);
    } else if (c == '\'') {
      ok = read_single_quoted(in, out);
    } else if (c == '$' && !in.empty() && in.front() == '\'') {
      in.remove_prefix(1);
      ok = read_ansi_c(in, out);
    } else if (c == '\\' && !in.empty()) {
      out += in.front();
      in.remove_prefix(1);
    } else if (c == '$' || c == '`' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
               c == ')') {
      ok = false;
    } else {
      out += c;
    }
    if (!ok) return std::nullopt;
  }
  if (in.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  return out;
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\n' || c == '\r') {
      out += c == '\n' ? "\"$'\\n'\"" : "\"$'\\r'\"";
      continue;
    }
    if (escapable_in_double_quotes(c)) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string export_line(std::string_view name, std::string_view value) {
  std::string line = "export ";
  line.append(name);
  line += '=';
  line += quote(value);
  line += '\n';
  return line;
}

std::optional<std::string> last_export(std::string_view text, std::string_view name) {
  const std::string prefix = "export " + std::string(name) + "=";
  std::optional<std::string> value;
  for (const std::string_view line : text_lines::split(text)) {
    if (!line.starts_with(prefix)) continue;
    if (auto word = read_word(line.substr(prefix.size()))) value = std::move(word);
  }
  return value;
}

}  // namespace vesk::env_file
