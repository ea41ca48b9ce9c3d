// The bounded JSON reader: what it builds, what it refuses, that its time
// grows with the text, not with the square of an object's keys, and that its
// memory stays within a few times the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_file.hpp"
#include "common/subprocess.hpp"
#include "support/cpu_time.hpp"
#include "support/files.hpp"
#include "support/keep_freed_memory.hpp"
#include "support/temp_dir.hpp"
#include "unit/child_modes.hpp"

namespace vesk::json_file {
namespace {

std::string nested(char open, char close, size_t levels) {
  return std::string(levels, open) + std::string(levels, close);
}

// One object of as many keys as fit in `bytes`, each with a line of text, as
// a file the tool writes holds them: a document that the reader takes.
std::string many_keys(size_t bytes) {
  std::string text = "{";
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += "\"k" + std::to_string(i) + "\":\"a line of text as a record would hold it, number " + std::to_string(i) + "\",";
  }
  return text + "\"last\":true}";
}

// `open`, then `item` (its '#' replaced by a counter) as often as fits in
// `bytes`, comma-separated, then `close`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
  std::string text = open;
  for (size_t i = 0; text.size() + item.size() + 16 < bytes; ++i) {
    std::string one = item;
    if (const auto at = one.find('#'); at != std::string::npos) one.replace(at, 1, std::to_string(i));
    text += one + ",";
  }
  if (text.back() == ',') text.pop_back();
  return text + close;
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

TEST(JsonFile, ARepeatedKeyAmongThousandsIsFoundWhereverItStands) {
  // Repeats are settled when the object closes: first, middle, last and
  // three times over.
  std::string text = "{\"dup\":0,";
  for (int i = 0; i < 5000; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i == 2500) text += "\"dup\":1,\"k7\":\"seven\",";
  }
  text += "\"dup\":2}";
  auto noted = parse_noting_repeats(text);
  ASSERT_TRUE(noted) << noted.error().message;
  EXPECT_EQ(noted->repeated_root_keys, (std::vector<std::string>{"dup", "k7"}));
  EXPECT_EQ(noted->doc.size(), 5001u);
  EXPECT_EQ(noted->doc.begin().key(), "dup");
  EXPECT_EQ(noted->doc.begin().value(), 2);
  EXPECT_EQ(noted->doc.at("k7"), "seven");
  EXPECT_EQ(noted->doc.dump(), Document::parse(text).dump()) << "as the library's own reader";
}

TEST(JsonFile, ADocumentOfTinyValuesIsRefusedPastItsMemoryBudget) {
  const size_t bytes = MEMORY_FLOOR / 2;  // tiny values cost ten times their text and more
  const struct {
    const char* name;
    std::string text;
    bool taken;
  } cases[] = {
      {"empty arrays", repeated("[", "[]", "]", bytes), false},
      {"zeros", repeated("[", "0", "]", bytes), false},
      {"keys of zeros", repeated("{", "\"#\":0", "}", bytes), false},
      {"empty texts", repeated("[", "\"\"", "]", bytes), false},
      {"one text", "[\"" + std::string(bytes, 'x') + "\"]", true},
      {"escaped characters", repeated("[\"", "\\u0001", "\"]", bytes), true},
      {"records of a line each", repeated("[", R"({"type":"note","text":"a line of text as a record would hold it, #"})", "]", bytes), true},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    EXPECT_EQ(doc.ok(), c.taken) << c.name;
    if (!doc) {
      EXPECT_EQ(doc.error().kind, ErrorKind::InvalidData) << c.name;
      EXPECT_NE(doc.error().message.find("bytes of memory"), std::string::npos) << c.name << ": " << doc.error().message;
    }
  }
}

// The peak memory of one read in a fresh process, as the tool's own
// processes read: "<KiB grown> ok|<error>".
std::pair<size_t, std::string> read_in_child(const fs::path& file, size_t limit) {
  subprocess::EnvList env = subprocess::env_with(test::kChildModeVar, "read-json");
  env.emplace_back("VESK_UNIT_CHILD_FILE", file.native());
  env.emplace_back("VESK_UNIT_CHILD_BYTES", std::to_string(limit));
  auto run = subprocess::spawn_capture_no_inherit(subprocess::self_exe(), {}, env);
  if (!run || run->exit_code != 0) return {0, run ? run->stderr : run.error().message};
  const size_t space = run->stdout.find(' ');
  return {std::stoul(run->stdout.substr(0, space)) * 1024, run->stdout.substr(space + 1)};
}

TEST(JsonFile, AReadAtItsCapTakesAFewTimesTheCapInMemory) {
  // Any shape, taken or refused, stays within the budget (a little more for
  // what the allocator rounds up); the worst shapes used to take 33 times.
  constexpr size_t cap = 16 * 1024 * 1024;
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty arrays", repeated("[", "[]", "]", cap)},
      {"empty texts", repeated("[", "\"\"", "]", cap)},
      {"keys of zeros", repeated("{", "\"#\":0", "}", cap)},
      {"one text", "[\"" + std::string(cap - 8, 'x') + "\"]"},
  };
  // Each in a process of its own, all at once.
  std::vector<std::pair<size_t, std::string>> outcomes(cases.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir.path() / (std::to_string(i) + ".json");
    test::write_text_file(file, cases[i].second);
    readers.emplace_back([&outcomes, i, file] { outcomes[i] = read_in_child(file, cap); });
  }
  for (auto& reader : readers) reader.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, text] = cases[i];
    const auto& [grown, outcome] = outcomes[i];
    const size_t bound = text.size() + memory_budget(text.size()) * 11 / 10;
    EXPECT_LE(grown, bound) << name << " (" << outcome << "): " << grown / 1024 / 1024 << " MiB";
    EXPECT_TRUE(outcome == "ok" || outcome.find("bytes of memory") != std::string::npos) << name << ": " << outcome;
  }
  EXPECT_LE(cap + memory_budget(cap) * 11 / 10, 6 * cap) << "a few times the cap";
}

// A long string is read beside the parser: it reads as the library reads it,
// and is refused where the library refuses it.
TEST(JsonFile, LongStringsReadAsTheLibraryReadsThem) {
  const std::string x(100 * 1024, 'x');
  const std::string escapes = x + "\\n\\\"\\\\\\/\\b\\f\\r\\t\\u00e9\\ud83d\\ude00\\u0000 \xc3\xa9";
  const std::string taken[] = {
      "[\"" + x + "\"]",
      "\"" + x + "\"",
      "[\"" + escapes + "\"]",
      "{\"a\":\"short\",\"" + x + "\":[\"" + x + "y\",1,\"b\",\"" + escapes + "\"],\"c\":\"" + x + "z\"}",
  };
  for (const auto& text : taken) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->dump(), Document::parse(text).dump()) << text.substr(0, 40);
  }
  const std::string refused[] = {
      "[\"" + x + "\x01\"]",          // a control character
      "[\"" + x + "\\ud800\"]",       // a lone surrogate
      "[\"" + x + "\\udc00\\u0041\"]",
      "[\"" + x + "\\x\"]",           // no such escape
      "[\"" + x + "\\u12\"]",
      "[\"" + x + "\xff\"]",          // not UTF-8
      "[\"" + x + "\xed\xa0\x80\"]",  // a surrogate in UTF-8
      "[\"" + x + "\" \"" + x + "\"]",  // two values with nothing between
      "[\"" + x,                      // never closed
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse(text)) << text.substr(text.size() - 20);
    EXPECT_THROW((void)Document::parse(text), nlohmann::json::exception) << "the library refuses it too";
  }
}

// The parser keeps copies of a string of its own (the token as it stands in
// the text, and the value it decodes, each grown by doubling) beside the
// document's: they took four times the string. Read beside the parser, one
// long string costs the text read and the document's value, little more, and
// stays within the budget with its text counted too.
TEST(JsonFile, ALongStringCostsItsTextAndOneCopy) {
  test::TempDir dir;
  for (const size_t mib : {16, 32}) {
    const std::string text = "[\"" + std::string(mib * 1024 * 1024, 'x') + "\"]";
    const fs::path file = dir.path() / (std::to_string(mib) + ".json");
    test::write_text_file(file, text);
    const auto [grown, outcome] = read_in_child(file, 2 * text.size());
    EXPECT_EQ(outcome, "ok") << mib << " MiB";
    EXPECT_LE(grown, memory_budget(text.size())) << mib << " MiB: " << grown / 1024 / 1024 << " MiB";
    EXPECT_LE(grown, 2 * text.size() + MEMORY_FLOOR) << mib << " MiB: " << grown / 1024 / 1024 << " MiB";
  }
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

// Processor seconds to parse `text` `times` times over: the other processes
// of a loaded machine do not count in it.
double parse_seconds(const std::string& text, int times) {
  const double start = test::thread_cpu_seconds();
  for (int i = 0; i < times; ++i) EXPECT_TRUE(parse(text));
  return test::thread_cpu_seconds() - start;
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

// An object of `times` members of one key, after (when `crowded`) keys whose
// hash shares its low bits with that key's (more bits than the table of this
// object's hashes uses): enough of them to crowd the table, so that its
// repeats are found by sorting.
std::string one_key_repeated(size_t times, bool crowded) {
  const auto low_bits = [](std::string_view key) { return std::hash<std::string_view>{}(key) & ((1u << 18) - 1); };
  std::string text = "{";
  for (size_t i = 0, found = 0; crowded && found < 24; ++i) {
    const std::string key = "c" + std::to_string(i);
    if (low_bits(key) != low_bits("k")) continue;
    text += "\"" + key + "\":0,";
    ++found;
  }
  for (size_t i = 0; i < times; ++i) text += "\"k\":0,";
  text.back() = '}';
  return text;
}

TEST(JsonFile, AKeyRepeatedAmongKeysOfOneHashIsFoundInTimeThatGrowsWithTheText) {
  const std::string plain = one_key_repeated(40'000, false);
  const std::string crowded = one_key_repeated(40'000, true);
  auto noted = parse_noting_repeats(crowded);
  ASSERT_TRUE(noted) << noted.error().message;
  EXPECT_EQ(noted->doc.size(), 25u);
  EXPECT_EQ(noted->repeated_root_keys, (std::vector<std::string>{"k"}));
  double by_hash = 1e9, by_sort = 1e9;
  for (int attempt = 0; attempt < 5; ++attempt) {
    by_hash = std::min(by_hash, parse_seconds(plain, 1));
    by_sort = std::min(by_sort, parse_seconds(crowded, 1));
  }
  // The sort takes about the table's time; a group walked back to its start
  // for each member took seventy times it, growing with the square of m.
  EXPECT_LT(by_sort / by_hash, 10.0) << "by hash " << by_hash << " s, by sort " << by_sort << " s";
}

}  // namespace
}  // namespace vesk::json_file
