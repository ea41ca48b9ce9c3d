/*
 * Tests the agent-id file: reading every accepted form with per-element leniency, bounded work on
 * hostile input, and the fixed indented write format. It also covers how each bump kind moves
 * last_used, the relative default path, and ISO time conversion. Each test uses its own TempDir,
 * and reader tests capture stderr to check whether the reader complained.
 */
#include "road/agent_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

namespace vesk::agent_ids {
namespace {

using test::read_text_file;
using test::TempDir;
using test::write_text_file;

constexpr const char* kBackfill = "BACKFILL";  // stands for the file's modification time

// Sets both access and modification time to the given epoch second. The ASSERT can only return
// from this helper, not from the calling test.
void set_mtime(const fs::path& path, int64_t epoch) {
  struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AgentIds, ReadsEveryFormElementByElement) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t version;
    std::vector<AgentEntry> ids;
    std::string last_used;
    bool complains;
  };
  // A missing version reads as 1, 4294967298 (2^32 + 2) reads as 2 from its low 32 bits, -2 reads
  // as 1, and unparsable text reads as 2 with no ids. In the mixed row, bare strings are kept even
  // when empty, but an object's id must be a non-empty string. A missing, empty or non-string
  // last_active falls back to the file's mtime, and a non-string last_used reads as "".
  const std::vector<Case> cases = {
      {"v2", R"({"version":2,"ids":[{"id":"tosk","last_active":"2026-01-01T00:00:00Z"}],"last_used":"tosk"})",
       2, {{"tosk", "2026-01-01T00:00:00Z"}}, "tosk", false},
      {"v1 strings", R"({"ids":["tosk","mirtel"],"last_used":"tosk"})", 1,
       {{"tosk", kBackfill}, {"mirtel", kBackfill}}, "tosk", false},
      {"v1 empty", R"({"ids":[],"last_used":""})", 1, {}, "", false},
      {"mixed and odd elements",
       R"({"version":2,"ids":["a",{"id":"b"},{"id":""},{"id":5},7,null,{"id":"c","last_active":""},)"
       R"({"id":"d","last_active":3},""],"last_used":9})",
       2, {{"a", kBackfill}, {"b", kBackfill}, {"c", kBackfill}, {"d", kBackfill}, {"", kBackfill}}, "", false},
      {"version low 32 bits", R"({"version":4294967298,"ids":"nope"})", 2, {}, "", false},
      {"negative version", R"({"version":-2})", 1, {}, "", false},
      {"array document", R"(["tosk"])", 1, {}, "", false},
      {"malformed", "{not valid json", 2, {}, "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "ids.json";
    write_text_file(file, c.text);
    set_mtime(file, 1700000000);
    testing::internal::CaptureStderr();
    const auto state = read_from(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.version, c.version) << c.name;
    EXPECT_EQ(state.last_used, c.last_used) << c.name;
    std::vector<AgentEntry> want = c.ids;
    // Rows marking an entry with kBackfill expect the ISO form of the mtime set just above.
    for (auto& e : want) {
      if (e.last_active == kBackfill) e.last_active = "2023-11-14T22:13:20Z";
    }
    EXPECT_EQ(state.ids, want) << c.name;
    if (c.complains) {
      // The message must begin with the prefix and path and contain the closing phrase; the text
      // between them is not checked.
      EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + file.string() + ": ", 0), 0u) << err;
      EXPECT_NE(err.find(" \xE2\x80\x94 treating as empty\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST(AgentIds, AHostileFileIsReadInLinearTimeAndKeepsItsNewestIds) {
  TempDir dir;
  const fs::path file = dir.path() / "ids.json";
  // Three inputs follow: one object with 300000 extra keys, an array of 100001 ids, and 2^20
  // nested brackets. All three reads together must finish within 10 seconds.
  std::string keys = R"({"ids":[{)";
  for (int i = 0; i < 300000; ++i) keys += "\"k" + std::to_string(i) + "\":[1],";
  keys += R"("id":"deep"}],"last_used":"x"})";
  std::string many = R"({"version":2,"ids":[)";
  for (int i = 0; i < 100000; ++i) many += "\"id" + std::to_string(i) + "\",";
  many += R"("last"]})";
  const std::string deep = R"({"ids":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  const auto start = std::chrono::steady_clock::now();
  write_text_file(file, keys);
  auto state = read_from(file);
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "deep");
  EXPECT_EQ(state.last_used, "x");
  write_text_file(file, many);
  state = read_from(file);
  // Only the newest 1000 of the 100001 ids survive: indices 99001 to 99999 plus "last". So the
  // first kept id is id99001.
  ASSERT_EQ(state.ids.size(), 1000u);
  EXPECT_EQ(state.ids.front().id, "id99001");
  EXPECT_EQ(state.ids.back().id, "last");
  write_text_file(file, deep);
  testing::internal::CaptureStderr();
  state = read_from(file);
  // Nesting past the reader's limit is reported, and the file then reads as having no ids.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("nested deeper than"), std::string::npos);
  EXPECT_TRUE(state.ids.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(AgentIds, AKeyGivenTwiceCountsAsItsLastValue) {
  TempDir dir;
  const fs::path file = dir.path() / "ids.json";
  // The later ids wins, and within its object the later "id" wins. The later last_used, 7, is not
  // a string, so last_used reads as "". The later version, "two", is not a number, so version
  // reads as 1.
  write_text_file(file, R"({"ids":["gone"],"last_used":"a","ids":[{"id":"x","id":"kept","last_active":"2020-01-01T00:00:00Z"}],)"
                        R"("last_used":7,"version":2,"version":"two"})");
  const auto state = read_from(file);
  EXPECT_EQ(state.ids, (std::vector<AgentEntry>{{"kept", "2020-01-01T00:00:00Z"}}));
  EXPECT_EQ(state.last_used, "");
  EXPECT_EQ(state.version, 1u);
}

TEST(AgentIds, MissingFileIsTheEmptyStateWithoutAMessage) {
  TempDir dir;
  testing::internal::CaptureStderr();
  const auto state = read_from(dir.path() / "absent.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A missing file reads as a fresh version-2 state, unlike a file without a version field, which
  // reads as 1.
  EXPECT_EQ(state.version, 2u);
  EXPECT_TRUE(state.ids.empty());
  EXPECT_EQ(state.last_used, "");
}

TEST(AgentIds, WritesTheIndentedFormAndReadsItBack) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "LIVE_AGENT_IDS.json";
  AgentIdsState state;
  state.version = 7;  // always written as 2
  state.ids = {{"tosk", "2026-05-10T14:32:00Z"}, {"mirtel", "2026-05-09T09:10:00Z"}};
  state.last_used = "tosk";
  ASSERT_TRUE(write_to(file, state).ok());
  EXPECT_EQ(read_text_file(file),
            "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"tosk\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n    },\n    {\n      \"id\": \"mirtel\",\n"
            "      \"last_active\": \"2026-05-09T09:10:00Z\"\n    }\n  ],\n  \"last_used\": \"tosk\"\n}");
  const auto back = read_from(file);
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.ids, state.ids);
  EXPECT_EQ(back.last_used, "tosk");
  EXPECT_EQ(render(AgentIdsState{}), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST(AgentIds, WriteReportsAParentThatCannotBeCreated) {
  TempDir dir;
  // A regular file sits where a directory must be created, so write_to has to report the failure
  // through its result.
  write_text_file(dir.path() / "blocker", "a file, not a directory");
  EXPECT_FALSE(write_to(dir.path() / "blocker" / "x" / "ids.json", AgentIdsState{}).ok());
}

TEST(AgentIds, BumpKindsMoveLastUsedOnlyForStartAndRevive) {
  struct Step {
    const char* id;
    BumpKind kind;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> ids;
    std::string last_used;
  };
  // Start and Revive set last_used to the bumped id; Commune, ReAttach and EchoCommune only add or
  // refresh the entry. A re-bumped id keeps its place without moving or repeating. Ids compare
  // case-sensitively, so "Tosk" and "tosk" are two entries.
  const std::vector<Case> cases = {
      {{{"newbie", BumpKind::Start}}, {"newbie"}, "newbie"},
      {{{"old", BumpKind::Start}, {"newer", BumpKind::Revive}}, {"old", "newer"}, "newer"},
      {{{"starter", BumpKind::Start}, {"c", BumpKind::Commune}}, {"starter", "c"}, "starter"},
      {{{"starter", BumpKind::Start}, {"r", BumpKind::ReAttach}}, {"starter", "r"}, "starter"},
      {{{"starter", BumpKind::Start}, {"e", BumpKind::EchoCommune}}, {"starter", "e"}, "starter"},
      {{{"a", BumpKind::Start}, {"b", BumpKind::Start}, {"a", BumpKind::Commune}}, {"a", "b"}, "b"},
      {{{"Tosk", BumpKind::Commune}, {"tosk", BumpKind::Commune}}, {"Tosk", "tosk"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / ".claude" / "LIVE_AGENT_IDS.json";
    for (const auto& s : c.steps) bump_to(file, s.id, s.kind);
    const auto state = read_from(file);
    std::vector<std::string> ids;
    for (const auto& e : state.ids) {
      ids.push_back(e.id);
      // Twenty characters ending in Z is the length of a seconds-precision UTC stamp of the form
      // YYYY-MM-DDTHH:MM:SSZ.
      EXPECT_EQ(e.last_active.size(), 20u);
      EXPECT_EQ(e.last_active.back(), 'Z');
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(state.last_used, c.last_used);
    EXPECT_NE(read_text_file(file).find("\"version\": 2"), std::string::npos);
  }
}

TEST(AgentIds, BumpRefreshesOnlyTheBumpedIdAndReplacesAMalformedFile) {
  TempDir dir;
  const fs::path file = dir.path() / "ids.json";
  write_text_file(file, R"({"version":2,"ids":[{"id":"tosk","last_active":"2020-01-01T00:00:00Z"},)"
                   R"({"id":"mirtel","last_active":"2020-02-02T00:00:00Z"}],"last_used":"tosk"})");
  bump_to(file, "tosk", BumpKind::Commune);
  auto state = read_from(file);
  ASSERT_EQ(state.ids.size(), 2u);
  EXPECT_NE(state.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(state.ids[1], (AgentEntry{"mirtel", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(state.last_used, "tosk");

  // A malformed file is not kept: bump_to treats it as empty, so only the new id remains. The
  // reader's complaint is captured only to keep it off the test output.
  write_text_file(file, "{not valid json");
  testing::internal::CaptureStderr();
  bump_to(file, "fresh", BumpKind::Start);
  testing::internal::GetCapturedStderr();
  state = read_from(file);
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "fresh");
  EXPECT_EQ(state.last_used, "fresh");
}

TEST(AgentIds, DefaultPathFollowsTheWorkingDirectory) {
  TempDir dir;
  test::ScopedCwd cwd(dir.path());
  // The default path is relative, so it resolves against whatever the working directory is when
  // read or bump runs.
  EXPECT_EQ(default_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
  bump("tosk", BumpKind::Start);
  EXPECT_TRUE(fs::exists(dir.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(read().last_used, "tosk");
}

TEST(AgentIds, IsoTimes) {
  struct Case {
    const char* text;
    int64_t epoch;
  };
  // Anything unparsable gives 0, including a time without seconds or with a space separator. A
  // +02:00 offset is subtracted, so 16:32+02:00 equals 14:32Z, and fractional seconds are dropped.
  const Case cases[] = {
      {"", 0},
      {"not-a-timestamp", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-05-10T14:32:00Z", 1778423520},
      {"2026-05-10T16:32:00+02:00", 1778423520},
      {"2026-05-10T14:32:00.999Z", 1778423520},
      {"2026-05-10 14:32", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_to_epoch(c.text), c.epoch) << c.text;

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // now_iso is checked by a round trip; one second of slack covers a clock tick between the two
  // reads.
  EXPECT_LE(std::llabs(iso_to_epoch(now_iso()) - now), 1);

  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_text_file(file, "x");
  set_mtime(file, 1778423520);
  EXPECT_EQ(iso_from_system_time(file), "2026-05-10T14:32:00Z");
  // A file that cannot be stat'ed gives the epoch-zero stamp.
  EXPECT_EQ(iso_from_system_time(dir.path() / "missing"), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vesk::agent_ids
