#include "common/strings.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk::strings {
namespace {

TEST(Strings, TrimTakesAsciiWhiteSpaceOnlyAndOnlyAtTheEnds) {
  struct Case {
    std::string text, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {" a b\r\n", "a b\r\n", " a b", "a b"},
      {"\va\fb\v", "a\fb\v", "\va\fb", "a\fb"},
      // A no-break space (U+00A0) is not ASCII white space.
      {"\xC2\xA0x ", "\xC2\xA0x ", "\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim(c.text), c.both) << c.text;
    EXPECT_EQ(is_blank(c.text), c.both.empty()) << c.text;
  }
}

TEST(Strings, AsciiLowerLeavesEveryOtherByteAlone) {
  EXPECT_EQ(ascii_lower("Claude-CODE_9"), "claude-code_9");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": only the T is ASCII
}

TEST(Strings, StartsWithAnyOfThePrefixes) {
  EXPECT_TRUE(starts_with_any("/usr/bin", {"/c/", "/usr/"}));
  EXPECT_FALSE(starts_with_any("/us", {"/c/", "/usr/"}));
  EXPECT_FALSE(starts_with_any("x", {}));
}

TEST(Strings, ReplaceAllGoesLeftToRightOverTheOriginalText) {
  EXPECT_EQ(replace_all("a</x>b</x>", "</x>", "&lt;/x&gt;"), "a&lt;/x&gt;b&lt;/x&gt;");
  EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");  // the replacement is not looked at again
  EXPECT_EQ(replace_all("none", "x", "y"), "none");
}

TEST(Strings, JoinPutsTheSeparatorBetweenEachTwoParts) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
}  // namespace vesk::strings
