// The bounded JSON reader: what it builds, what it refuses, and that its time
// grows with the text, not with the square of an object's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "support/files.hpp"
#include "support/keep_freed_memory.hpp"
#include "support/temp_dir.hpp"

namespace vesk::json_file {
namespace {

std::string nested(char open, char close, size_t levels) {
  return std::string(levels, open) + std::string(levels, close);
}

std::string many_keys(size_t bytes) {
  std::string text = "{";
  for (size_t i = 0; text.size() < bytes; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  return text + "\"last\":true}";
}

TEST(JsonFile, BuildsTheDocumentWithItsKeysInOrder) {
  auto doc = parse(R"({"b":1,"a":{"x":[1,2.5,"t",null,false]},"c":"z"})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"b":1,"a":{"x":[1,2.5,"t",null,false]},"c":"z"})");
  EXPECT_EQ(doc->at("a").at("x").at(2), "t");
  EXPECT_TRUE(doc->contains("c"));
}

TEST(JsonFile, ARepeatedKeyKeepsItsLastValueInItsFirstPlace) {
  // As the library's own reader does, so readers moved onto this one see no change.
  const std::string text = R"({"a":1,"b":{"x":1,"x":[2]},"a":3})";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), Document::parse(text).dump());
  EXPECT_EQ(doc->dump(), R"({"a":3,"b":{"x":[2]}})");
}

TEST(JsonFile, NotesTheKeysItsRootObjectNamesTwice) {
  auto noted = parse_noting_repeats(R"({"b":1,"a":{"x":1,"x":2},"b":2,"c":0,"b":3,"a":[]})");
  ASSERT_TRUE(noted) << noted.error().message;
  EXPECT_EQ(noted->repeated_root_keys, (std::vector<std::string>{"a", "b"})) << "each once; a nested repeat is no root's";
  EXPECT_EQ(noted->doc.dump(), R"({"b":3,"a":[],"c":0})");
  auto plain = parse_noting_repeats(R"([{"a":1,"a":2}])");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->repeated_root_keys.empty());
  EXPECT_FALSE(parse_noting_repeats(nested('[', ']', MAX_DEPTH + 1)));
}

TEST(JsonFile, RefusesWhatIsNotOneDocumentWithinTheDepth) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"empty", "", "broken JSON"},
      {"truncated", R"({"a":[1,2)", "broken JSON"},
      {"trailing text", R"({"a":1} x)", "broken JSON"},
      {"two documents", "{} {}", "broken JSON"},
      {"arrays past the cap", nested('[', ']', MAX_DEPTH + 1), "nested deeper than 64 levels"},
      {"objects past the cap", "{\"a\":" + nested('[', ']', MAX_DEPTH) + "}", "nested deeper than 64 levels"},
      {"a million levels", nested('[', ']', 1'000'000), "nested deeper than 64 levels"},
      {"a million open levels", std::string(1'000'000, '['), "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_NE(doc.error().message.find(c.why), std::string::npos) << c.name << ": " << doc.error().message;
  }
  EXPECT_TRUE(parse(nested('[', ']', MAX_DEPTH))) << "exactly the cap is read";
  EXPECT_TRUE(parse("{\"a\":" + nested('[', ']', MAX_DEPTH - 1) + "}"));
}

TEST(JsonFile, ReadKeepsTheFileErrorsAndNamesThePath) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  auto missing = read(file, veskery::OWN_FILE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  test::write_text_file(file, std::string(100, ' ') + "{}");
  auto large = read(file, {64, false});
  ASSERT_FALSE(large) << "a file over its cap is damaged, whatever it holds";
  EXPECT_EQ(large.error().kind, ErrorKind::InvalidData);

  test::write_text_file(file, nested('{', '}', 2));
  auto broken = read(file, veskery::OWN_FILE);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind(file.native() + ": broken JSON", 0), 0u) << broken.error().message;

  test::write_text_file(file, R"({"ok":[1]})");
  auto good = read(file, veskery::OWN_FILE);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("ok").at(0), 1);
}

// Seconds to parse `text` `times` times over.
double parse_seconds(const std::string& text, int times) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) EXPECT_TRUE(parse(text));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

TEST(JsonFile, TimeGrowsLinearlyWithTheKeysOfOneObject) {
  const std::string one_mb = many_keys(1 << 20);
  const std::string four_mb = many_keys(4 << 20);
  test::keep_freed_memory();
  // Each side parses 4 MiB a try, and the sides take turns, so a loaded
  // machine weighs on both alike; the fastest try of each counts.
  double small = 1e9, large = 1e9;
  for (int attempt = 0; attempt < 5; ++attempt) {
    small = std::min(small, parse_seconds(one_mb, 4) / 4);
    large = std::min(large, parse_seconds(four_mb, 1));
  }
  // Linear is 4x; a reader that looks keys up one by one is 16x and more
  // (minutes at these sizes). The bound leaves room for a noisy machine.
  EXPECT_LT(large / small, 8.0) << "1 MiB " << small << " s, 4 MiB " << large << " s";
}

}  // namespace
}  // namespace vesk::json_file
