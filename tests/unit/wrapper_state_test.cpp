/*
 * Tests the file that carries a WrapperHandoffState (session uuid, gen, last fresh launch epoch
 * and an optional handoff target) across a handoff. write_atomic writes it as indented JSON, and
 * load_and_delete reads it once and removes the file whether or not the text was a valid state.
 * parse decides on its own which texts count as a state: it accepts an object whose known keys
 * each appear once, or a three-element array, and it checks the range of gen and of the epoch.
 */
#include "live/wrapper/wrapper_state.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using wrapper_state::WrapperHandoffState;

// The exact text fixes the key order and the two-space indent, and shows that handoff_target is
// left out entirely when the state has none.
TEST(WrapperStateFile, WriteThenLoadRoundTripsAndConsumesTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / "wrapper-state.json";
  const WrapperHandoffState state{"abc-123", 42, 1714000000};
  ASSERT_TRUE(wrapper_state::write_atomic(path, state));
  EXPECT_EQ(test::read_text_file(path),
            "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
  // Listing the directory proves that the write leaves only the target file behind, so no side
  // file survives beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "wrapper-state.json");  // no temporary left
  }
  // The loaded state equals the written one, and the file is gone afterwards, so a second load of
  // the same path would return nothing.
  EXPECT_EQ(wrapper_state::load_and_delete(path), state);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The target the successor was started through crosses with the state, so
// that a successor started by a launcher of itself never hands off to it.
TEST(WrapperStateFile, TheHandoffTargetCrossesWhenThereIsOne) {
  test::TempDir dir;
  const auto path = dir.path() / "wrapper-state.json";
  // The fourth field is the handoff target; it is written as a last key after the three that every
  // state has.
  const WrapperHandoffState state{"abc-123", 42, 1714000000, "/cache/2.0.0/vesk"};
  ASSERT_TRUE(wrapper_state::write_atomic(path, state));
  EXPECT_NE(test::read_text_file(path).find("\n  \"handoff_target\": \"/cache/2.0.0/vesk\"\n}"), std::string::npos);
  EXPECT_EQ(wrapper_state::load_and_delete(path), state);
  // A handoff_target of the wrong type is dropped to an empty target and the rest still loads, but
  // naming the key twice rejects the whole state.
  EXPECT_EQ(wrapper_state::parse(R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"handoff_target":7})"),
            (WrapperHandoffState{"u", 1, 2, ""}));
  EXPECT_EQ(wrapper_state::parse(
                R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"handoff_target":"a","handoff_target":"b"})"),
            std::nullopt);
}

// Loading from a path that does not exist returns nullopt without creating the file or anything
// else in the directory.
TEST(WrapperStateFile, MissingFileLoadsNothingAndCreatesNothing) {
  test::TempDir dir;
  EXPECT_EQ(wrapper_state::load_and_delete(dir.path() / "wrapper-state.json"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WrapperStateFile, ParsesOnlyWellFormedStates) {
  struct Case {
    const char* text;
    std::optional<WrapperHandoffState> want;
  };
  // gen must fit 32 unsigned bits (4294967295 passes, 4294967296 and -1 fail) and be whole, while
  // the epoch may be negative but must fit a signed 64-bit value (9223372036854775808 fails). A
  // known key given twice fails, an array needs all three elements, and a bare number is no state.
  const Case cases[] = {
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":-5,"extra":true})", WrapperHandoffState{"u", 1, -5}},
      {R"(["u", 7, 9])", WrapperHandoffState{"u", 7, 9}},
      {R"({"session_uuid":"u","gen":4294967295,"last_fresh_launch_epoch":0})", WrapperHandoffState{"u", 4294967295u, 0}},
      {"not json", std::nullopt},
      {R"({"session_uuid":"u","last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":"u","gen":1,"gen":2,"last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1,"handoff_target":"/a","handoff_target":"/b"})",
       std::nullopt},
      // Keys it does not know are ignored, named twice or not.
      {R"({"session_uuid":"u","x":1,"gen":1,"x":2,"last_fresh_launch_epoch":1})", WrapperHandoffState{"u", 1, 1}},
      {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":7,"gen":1,"last_fresh_launch_epoch":1})", std::nullopt},
      {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})", std::nullopt},
      {R"(["u", 7])", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapper_state::parse(c.text), c.want) << c.text;
}

// Bad text, a valid state padded with 64 KiB of spaces, and a valid state carrying 30,000 nested
// brackets in an ignored key are all refused, and the file is deleted in every case.
TEST(WrapperStateFile, MalformedFileIsRemovedToo) {
  test::TempDir dir;
  const std::string good = R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})";
  const std::string over_cap = good + std::string(64 * 1024, ' ');
  const std::string deep = R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1,"x":)" +
                           std::string(30'000, '[') + std::string(30'000, ']') + "}";
  for (const std::string& text : {std::string("not json"), std::string(R"({"session_uuid":"u","last_fresh_launch_epoch":1})"),
                                  over_cap, deep}) {
    const auto path = dir.path() / "wrapper-state.json";
    test::write_text_file(path, text);
    // The size goes in the failure message instead of the text, because two of the texts run to
    // tens of kilobytes.
    EXPECT_EQ(wrapper_state::load_and_delete(path), std::nullopt) << text.size();
    EXPECT_FALSE(std::filesystem::exists(path)) << text.size();
  }
}

}  // namespace
}  // namespace vesk
