/*
 * Tests writing one shell `export` line per variable and reading a variable's value back from such
 * text. `export_line` builds the line from `quote`, which escapes the value for double quotes.
 * `last_export` scans text for the last complete, fixed-value export of a name. The round trip
 * must return every value byte for byte.
 */
#include "hooks/env_file.hpp"

#include <gtest/gtest.h>

namespace vesk::env_file {
namespace {

// The values cover spaces, shell metacharacters, quotes, backslashes, CR/LF, the empty string and
// multibyte UTF-8.
TEST(EnvFile, EveryValueComesBackWhole) {
  for (const std::string value :
       {std::string("/opt/zna/1.2.3/vesk"), std::string("odd dir $HOME \"q\"/plugins/vesk"), std::string("a`id`b"),
        std::string("back\\slash\\"), std::string("it's"), std::string("two\nlines\r\n"), std::string(""),
        std::string("$(rm -rf ~)"), std::string("tab\there"), std::string("caf\xC3\xA9 \xF0\x9F\x98\x80")}) {
    const std::string line = export_line("VESK", value);
    // The first newline is the last character, so the value never spills onto a second line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line for " << value;
    EXPECT_EQ(last_export(line, "VESK"), value) << line;
  }
  EXPECT_EQ(quote("/a b/vesk"), "\"/a b/vesk\"");
  EXPECT_EQ(quote("x\"$`\\y"), "\"x\\\"\\$\\`\\\\y\"");
  // A newline is emitted as $'\n' between two double-quoted pieces, so the line stays single.
  EXPECT_EQ(quote("a\nb"), "\"a\"$'\\n'\"b\"");
}

// The rows cover several rules. A name that only shares a prefix never matches. A broken or
// non-literal later line is skipped in favour of the last good one. Single quotes,
// backslash-escaped bare words and $'...' all decode. A leading space disqualifies a line. A final
// line without a newline still counts.
TEST(EnvFile, LastCompleteLineOfTheNameWins) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"export VESK=\"/old\"\nexport LIVE=\"/old live\"\nexport VESK=\"/new\"\n", "/new"},
      {"export VESK_SESSION_ID=\"abc\"\n", std::nullopt},
      {"export VESK=\"/a\"\nexport VESK=\"/unterminated\n", "/a"},
      {"export VESK=\"/a\"\nexport VESK=\"$HOME/x\"\n", "/a"},  // an expansion has no fixed value
      {"export VESK=\"/a\"\nexport VESK=/b; rm x\n", "/a"},
      {"export VESK='/single quoted'\n", "/single quoted"},
      {"export VESK=/plain\\ word  \n", "/plain word"},
      {"export VESK=$'a\\tb'\n", "a\tb"},
      {" export VESK=\"/a\"\n", std::nullopt},
      {"export VESK=\"\"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(last_export(text, "VESK"), want) << text;
}

}  // namespace
}  // namespace vesk::env_file
