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

// A text found in bytes that come in pieces: wherever the pieces are cut,
// after a partial match that fails (the text's own prefix repeats), and not
// across a restart.
TEST(Strings, AFinderFindsATextAcrossAnyCutOfThePieces) {
  const struct {
    std::string text;
    std::string bytes;
    bool found;
  } cases[] = {
      {"ask:m1", "<EVENT>ask:m1</EVENT>", true},
      {"aab", "aaab", true},
      {"abab c", "ababab c", true},
      {"abcabd", "abcabcabd", true},
      {"ask:m1", "ask:m2 ask:m", false},
      {"", "anything", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      Finder finder(c.text);
      finder.take(std::string_view(c.bytes).substr(0, cut));
      EXPECT_EQ(finder.take(std::string_view(c.bytes).substr(cut)), c.found) << c.text << " in " << c.bytes << " cut at " << cut;
      EXPECT_EQ(finder.found(), c.found);
    }
    Finder one_at_a_time(c.text);
    for (const char b : c.bytes) one_at_a_time.take(std::string_view(&b, 1));
    EXPECT_EQ(one_at_a_time.found(), c.found) << c.text << " in " << c.bytes;
  }
  Finder split("ask:m1");
  split.take("ask:");
  split.restart();
  EXPECT_FALSE(split.take("m1")) << "the bytes after a restart do not follow those before";
  EXPECT_TRUE(split.take(" ask:m1"));
}

}  // namespace
}  // namespace vesk::strings
