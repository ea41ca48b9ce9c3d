#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vesk::utf8 {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                 // overlong '/'
      {"\xED\xA0\x80", false, fffd + fffd + fffd},      // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xE2\x86", false, "x" + fffd},                 // truncated at the end
      {"\xE2\x86x", false, fffd + "x"},                 // truncated in the middle
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy(c.bytes), c.lossy) << c.bytes;
    // A byte at a time, as a text that arrives in pieces: the same verdict.
    Checker checker;
    bool taken = true;
    for (const char b : c.bytes) taken = taken && checker.take(static_cast<uint8_t>(b));
    EXPECT_EQ(taken && checker.complete(), c.valid) << c.bytes;
  }
}

}  // namespace
}  // namespace vesk::utf8
