/*
 * Tests the info.json record at four levels. `parse_info_json` accepts or refuses whole documents
 * and fills fields and defaults. `to_json_text` writes compact text with a fixed key order and
 * leaves out absent values. `read_info`, `write_info` and `write_info_document` move records
 * through a file in a temporary directory. Round trips check that text written and parsed back
 * equals the record. Further tests cover the project history, which holds at most
 * MAX_PROJECT_HISTORY newest names and is updated by `remember_project_names`, and the JSON and
 * display names of PerchState.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace vesk::types {
namespace {

// The six required keys without braces, so `doc` can append optional keys after them.
const std::string kRequired =
    R"("vesk_id":"p1","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,"session_id":"s","state":"live")";

// Wraps the required keys and `extra` in braces, so `extra` must start with a comma. For example,
// `doc(R"(,"cwd":"/r")")` gives a full object with a cwd.
std::string doc(const std::string& extra) { return "{" + kRequired + extra + "}"; }

// `readable` is whether `parse_info_json` should succeed on `text`.
struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

// Among the rules the cases fix: pid may be an integer from 0 to 4294967295 or any text, but not a
// negative, a fraction, an exponent, 1.0 or another type. parent_pid must be an integer in that
// range, not text. A parent_start_time of the wrong type is skipped, not refused. A repeated
// top-level key is refused, even an unknown one, yet "extra" holding "a" twice still reads. Key
// names are case-sensitive.
TEST(InfoJsonRead, AcceptsAndRefusesDocuments) {
  const ReadCase cases[] = {
      {"required keys only", doc(""), true},
      {"pretty printed", "{\n  \"vesk_id\": \"legacy\",\n  \"started\": \"2026-01-01 00:00:00 PST\",\n"
                         "  \"mode\": \"listen\",\n  \"pid\": 1234,\n  \"session_id\": \"sid-legacy\",\n"
                         "  \"state\": \"live\"\n}\n",
       true},
      {"all optional keys", doc(R"(,"parent_pid":4321,"parent_id":"x","agent_id":"y","cwd":"/r","project_history":["a","b"])"), true},
      {"nulls for optional keys", doc(R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"), true},
      {"unknown keys of any shape", doc(R"(,"extra":{"a":[1,{"b":null}],"a":2},"more":[[1.5,true]],"n":-3)"), true},
      {"parent_pid at the bound", doc(R"(,"parent_pid":4294967295)"), true},
      {"state working", R"({"vesk_id":"p","started":"t","mode":"m","pid":1,"session_id":"","state":"working"})", true},
      {"pid text BUSY", R"({"vesk_id":"p","started":"t","mode":"m","pid":"BUSY","session_id":"","state":"live"})", true},
      {"pid text digits", R"({"vesk_id":"p","started":"t","mode":"m","pid":"1234","session_id":"","state":"live"})", true},
      {"pid at the bound", R"({"vesk_id":"p","started":"t","mode":"m","pid":4294967295,"session_id":"","state":"live"})", true},
      {"empty history", doc(R"(,"project_history":[])"), true},
      {"owner start time", doc(R"(,"parent_pid":7,"parent_start_time":18446744073709551615)"), true},
      {"owner start time null", doc(R"(,"parent_start_time":null)"), true},
      // A key added after the first ones: a value of any other type is skipped.
      {"owner start time as text", doc(R"(,"parent_start_time":"12")"), true},
      {"owner start time negative", doc(R"(,"parent_start_time":-1)"), true},
      {"owner start time fraction", doc(R"(,"parent_start_time":1.5)"), true},
      {"owner start time of other shapes", doc(R"(,"parent_start_time":{"a":[1,{"b":true}]},"x":[false])"), true},
      {"owner start time as an array", doc(R"(,"parent_start_time":[7],"parent_pid":7)"), true},

      {"pid negative", R"({"vesk_id":"p","started":"t","mode":"m","pid":-1,"session_id":"","state":"live"})", false},
      {"pid too large", R"({"vesk_id":"p","started":"t","mode":"m","pid":4294967296,"session_id":"","state":"live"})", false},
      {"pid fraction", R"({"vesk_id":"p","started":"t","mode":"m","pid":12.5,"session_id":"","state":"live"})", false},
      {"pid exponent", R"({"vesk_id":"p","started":"t","mode":"m","pid":1e3,"session_id":"","state":"live"})", false},
      {"pid 1.0", R"({"vesk_id":"p","started":"t","mode":"m","pid":1.0,"session_id":"","state":"live"})", false},
      {"pid null", R"({"vesk_id":"p","started":"t","mode":"m","pid":null,"session_id":"","state":"live"})", false},
      {"pid bool", R"({"vesk_id":"p","started":"t","mode":"m","pid":true,"session_id":"","state":"live"})", false},
      {"pid array", R"({"vesk_id":"p","started":"t","mode":"m","pid":[1],"session_id":"","state":"live"})", false},
      {"pid object", R"({"vesk_id":"p","started":"t","mode":"m","pid":{},"session_id":"","state":"live"})", false},
      {"state capitalised", R"({"vesk_id":"p","started":"t","mode":"m","pid":1,"session_id":"","state":"Live"})", false},
      {"state null", R"({"vesk_id":"p","started":"t","mode":"m","pid":1,"session_id":"","state":null})", false},
      {"parent_pid as digits text", doc(R"(,"parent_pid":"4321")"), false},
      {"parent_pid negative", doc(R"(,"parent_pid":-5)"), false},
      {"parent_pid too large", doc(R"(,"parent_pid":4294967296)"), false},
      {"parent_pid fraction", doc(R"(,"parent_pid":1.5)"), false},
      {"cwd number", doc(R"(,"cwd":7)"), false},
      {"history null", doc(R"(,"project_history":null)"), false},
      {"history with a number", doc(R"(,"project_history":["a",1])"), false},
      {"history with null", doc(R"(,"project_history":[null])"), false},
      {"history nested", doc(R"(,"project_history":[["a"]])"), false},
      {"history as text", doc(R"(,"project_history":"a")"), false},
      {"required text null", R"({"vesk_id":null,"started":"t","mode":"m","pid":1,"session_id":"","state":"live"})", false},
      {"missing session_id", R"({"vesk_id":"p","started":"t","mode":"m","pid":1,"state":"live"})", false},
      {"missing state", R"({"vesk_id":"p","started":"t","mode":"m","pid":1,"session_id":""})", false},
      {"state twice", doc(R"(,"state":"live")"), false},
      {"unknown key twice", doc(R"(,"x":1,"x":1)"), false},
      {"key case differs", R"({"Vesk_id":"p","started":"t","mode":"m","pid":1,"session_id":"","state":"live"})", false},
      {"trailing garbage", doc("") + "x", false},
      {"two objects", doc("") + doc(""), false},
      {"array at top", "[" + doc("") + "]", false},
      {"empty text", "", false},
      {"null text", "null", false},
      {"comment", "/*c*/" + doc(""), false},
      {"invalid utf-8 in a string", doc(",\"cwd\":\"\xff\""), false},
  };
  // A refused case also prints the parser's error message, to show which rule refused it.
  for (const auto& c : cases) {
    auto rec = parse_info_json(c.text);
    EXPECT_EQ(rec.ok(), c.readable) << c.name << (rec.ok() ? "" : ": " + rec.error().message);
  }
}

TEST(InfoJsonRead, FillsFieldsAndDefaults) {
  auto legacy = parse_info_json(doc(""));
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->vesk_id, "p1");
  EXPECT_EQ(legacy->started, "2026-01-01 00:00:00 PST");
  EXPECT_EQ(legacy->pid, PidValue::Number(1234));
  EXPECT_EQ(legacy->state, PerchState::Live);
  // Absent optional keys read as empty optionals, and an absent history reads as an empty list.
  EXPECT_FALSE(legacy->cwd || legacy->parent_pid || legacy->parent_id || legacy->agent_id);
  EXPECT_TRUE(legacy->project_history.empty());

  auto busy = parse_info_json(
      R"({"vesk_id":"p","started":"t","mode":"m","pid":"1234","session_id":"","state":"working","parent_pid":4321,"project_history":["x","y"]})");
  ASSERT_TRUE(busy.ok());
  // Digits given as text stay Text. `number()` is empty, so the text is not converted to a pid.
  EXPECT_EQ(busy->pid, PidValue::Text("1234"));
  EXPECT_FALSE(busy->pid.number());
  EXPECT_EQ(busy->state, PerchState::Working);
  EXPECT_EQ(busy->parent_pid, 4321u);
  EXPECT_EQ(busy->project_history, (std::vector<std::string>{"x", "y"}));

  // An owner start time of another type reads as none; the keys after it still count.
  for (const char* value : {R"("12345")", "-5", "true", "[1]", R"({"t":1})"}) {
    auto skipped = parse_info_json(doc(std::string(R"(,"parent_start_time":)") + value + R"(,"parent_pid":9,"cwd":"/r")"));
    ASSERT_TRUE(skipped.ok()) << value;
    EXPECT_FALSE(skipped->parent_start_time) << value;
    EXPECT_EQ(skipped->parent_pid, 9u) << value;
    EXPECT_EQ(skipped->cwd, "/r") << value;
  }

  auto bad_pid = parse_info_json(R"({"vesk_id":"p","started":"t","mode":"m","pid":-1,"session_id":"","state":"live"})");
  ASSERT_FALSE(bad_pid.ok());
  // The error text for a bad pid is checked word for word.
  EXPECT_EQ(bad_pid.error().message, "data did not match any variant of untagged enum PidValue");
}

// `new_record` takes, in order, the id, mode, pid, session id, state, parent pid and cwd.
// `started` is filled in by `new_record` itself.
TEST(InfoJsonWrite, IsCompactOrderedAndOmitsAbsentValues) {
  auto bare = InfoJson::new_record("p", "listen", 77, "sid", PerchState::Listener, std::nullopt, std::nullopt);
  const std::string text = bare.to_json_text();
  // The exact text: no spaces, keys in a fixed order, and absent optional keys left out rather
  // than written as null.
  EXPECT_EQ(text, R"({"vesk_id":"p","started":")" + bare.started +
                      R"(","mode":"listen","pid":77,"session_id":"sid","state":"listener"})");
  // Only checks that the generated start time contains a space; its value is not checked.
  EXPECT_NE(bare.started.find(' '), std::string::npos);

  auto full = InfoJson::new_record("q", "listen", 1, "", PerchState::Capsule, 4294967295u, "/repo/foo");
  full.parent_id = "pa";
  full.agent_id = "ag";
  // The quote in "r\"2" checks that strings are escaped in the written text.
  full.project_history = {"r1", "r\"2"};
  full.transcript_path = "/c/projects/-repo-foo/s.jsonl";
  full.parent_start_time = 123456;
  const std::string ftext = full.to_json_text();
  // The record's keys keep their fixed order; `parent_start_time`, a key the
  // record gained later, comes after all of them.
  EXPECT_NE(ftext.find(R"("state":"capsule","parent_pid":4294967295,"parent_id":"pa","agent_id":"ag","cwd":"/repo/foo","project_history":["r1","r\"2"],"transcript_path":"/c/projects/-repo-foo/s.jsonl","parent_start_time":123456})"),
            std::string::npos)
      << ftext;
  auto back = parse_info_json(ftext);
  ASSERT_TRUE(back.ok());
  // Parsing the written text gives back a record equal to the one written, every field set.
  EXPECT_EQ(*back, full);

  // A text pid round-trips as Text, not as a number.
  full.pid = PidValue::Text("BUSY");
  auto busy_back = parse_info_json(full.to_json_text());
  ASSERT_TRUE(busy_back.ok());
  EXPECT_EQ(busy_back->pid, PidValue::Text("BUSY"));
}

// The record holds only its known fields. So rewriting a parsed document drops unknown keys,
// writes no nulls, and leaves out an empty history.
TEST(InfoJsonWrite, RewriteDropsUnknownKeysAndNulls) {
  auto rec = parse_info_json(doc(R"(,"parent_pid":null,"cwd":null,"project_history":[],"extra":{"k":[1]})"));
  ASSERT_TRUE(rec.ok());
  const std::string text = rec->to_json_text();
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("project_history"), std::string::npos);
  EXPECT_EQ(text.find("parent_pid"), std::string::npos);
}

TEST(InfoJsonWrite, NonUtf8CwdIsWrittenLossily) {
  auto rec = InfoJson::new_record("p", "listen", 1, "s", PerchState::Live, std::nullopt,
                                  std::string("/tmp/caf\xe9/x\x01"));
  std::string text;
  ASSERT_NO_THROW(text = rec.to_json_text());
  auto back = parse_info_json(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(back->cwd, "/tmp/caf\xEF\xBF\xBD/x\x01");
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
}

// A missing file, a truncated document and invalid UTF-8 all give an empty result from
// `read_info`, never an error.
TEST(InfoJsonFile, ReadInfoTreatsAnyFailureAsNoRecord) {
  test::TempDir dir;
  const auto path = dir.path() / "info.json";
  EXPECT_FALSE(read_info(path));  // missing
  auto rec = InfoJson::new_record("p", "listen", 9, "s", PerchState::Psyche, 3u, "/w");
  // Constructing `std::ofstream(path)` with its default mode truncates the file, so each write
  // replaces the previous content.
  std::ofstream(path) << rec.to_json_text();
  auto back = read_info(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  // The first 20 bytes cut the document short, so it is not complete JSON.
  std::ofstream(path) << doc(R"(,"junk":"\xff")").substr(0, 20);
  EXPECT_FALSE(read_info(path));
  std::ofstream(path) << "{\"vesk_id\":\"p\xff\"}";
  EXPECT_FALSE(read_info(path));
}

// With a cap of N, the history lists `r0`…`r(3N-1)`, and parsing keeps the newest N,
// `r2N`…`r(3N-1)`. For example, with N of 10, `r20` through `r29`.
TEST(InfoJsonHistory, KeepsItsNewestNamesReadAndWritten) {
  std::string names;
  // The comma goes before every name but the first, giving `"r0","r1",…`.
  for (size_t i = 0; i < 3 * MAX_PROJECT_HISTORY; ++i) names += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  auto rec = parse_info_json(doc(",\"project_history\":[" + names + "]"));
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_EQ(rec->project_history.size(), MAX_PROJECT_HISTORY);
  EXPECT_EQ(rec->project_history.front(), "r" + std::to_string(2 * MAX_PROJECT_HISTORY));
  EXPECT_EQ(rec->project_history.back(), "r" + std::to_string(3 * MAX_PROJECT_HISTORY - 1));

  // Appending makes N+1 names. Writing drops the oldest, so after the round trip the front is
  // `r(2N+1)` and the back is "newest".
  rec->project_history.push_back("newest");
  auto back = parse_info_json(rec->to_json_text());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->project_history.size(), MAX_PROJECT_HISTORY);
  EXPECT_EQ(back->project_history.back(), "newest");
  EXPECT_EQ(back->project_history.front(), "r" + std::to_string(2 * MAX_PROJECT_HISTORY + 1));

  // The file itself holds no more than its newest names, whoever reads it.
  test::TempDir dir;
  // Prepends 2N "older" names. The file is then read with `json_file::read`, not
  // `parse_info_json`, to show that `write_info` itself wrote only the newest N.
  rec->project_history.insert(rec->project_history.begin(), 2 * MAX_PROJECT_HISTORY, "older");
  ASSERT_TRUE(write_info(dir.path() / "info.json", *rec));
  const auto raw = json_file::read(dir.path() / "info.json", RECORD_LIMITS);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->at("project_history").size(), MAX_PROJECT_HISTORY);
  EXPECT_EQ(raw->at("project_history").back(), "newest");
}

// `remember_project_names` moves or appends each seen name to the end, keeps each name once, drops
// the oldest past the cap, and returns whether the history changed.
TEST(InfoJsonHistory, ANameSeenAgainTakesTheNewestPlace) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names history, seen, want;
    bool changed;
  };
  // `full` holds `r0`…`r(N-1)`. `full_moved` is `r1`…`r(N-1)` then `r0`. `full_added` is
  // `r1`…`r(N-1)` then "new".
  Names full, full_moved;
  for (size_t i = 0; i < MAX_PROJECT_HISTORY; ++i) full.push_back("r" + std::to_string(i));
  full_moved.assign(full.begin() + 1, full.end());
  full_moved.push_back("r0");
  Names full_added(full.begin() + 1, full.end());
  full_added.push_back("new");
  const Case cases[] = {
      {"new names go last", {"a"}, {"b", "c"}, {"a", "b", "c"}, true},
      {"a name seen again moves last", {"a", "b", "c"}, {"a"}, {"b", "c", "a"}, true},
      {"the newest seen again changes nothing", {"a", "b"}, {"b"}, {"a", "b"}, false},
      {"a name twice is kept once", {"a"}, {"x", "x"}, {"a", "x"}, true},
      {"a full history keeps the one seen again", full, {"r0"}, full_moved, true},
      {"a full history drops its oldest for a new name", full, {"new"}, full_added, true},
  };
  for (const auto& c : cases) {
    Names history = c.history;
    EXPECT_EQ(remember_project_names(history, c.seen), c.changed) << c.name;
    EXPECT_EQ(history, c.want) << c.name;
  }
}

// `write_info` refuses a record whose text would exceed `RECORD_LIMITS.max_bytes`. The error names
// the 1048576 limit, and the file keeps the record written before.
TEST(InfoJsonFile, NoWriterWritesARecordItsReadersWouldRefuse) {
  test::TempDir dir;
  const auto path = dir.path() / "info.json";
  auto rec = InfoJson::new_record("p", "listen", 9, "s", PerchState::Live, 3u, "/w");
  ASSERT_TRUE(write_info(path, rec));
  const auto before = read_info(path);
  ASSERT_TRUE(before);

  // The mode alone is `max_bytes` long, so the whole text must go over the limit.
  rec.mode = std::string(RECORD_LIMITS.max_bytes, 'm');  // a mode word of a megabyte
  const auto refused = write_info(path, rec);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("more than the 1048576 its readers read"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(read_info(path), before) << "the old record stays";

  // A record read as a document keeps its unknown keys, and its newest names.
  json_file::Document document = json_file::Document::parse(rec.to_json_text());
  document["mode"] = "listen";
  document["extra"] = {{"kept", true}};
  // Appends 2N names, so the file should keep `nN`…`n(2N-1)`, with `n(2N-1)` last.
  for (size_t i = 0; i < 2 * MAX_PROJECT_HISTORY; ++i) document["project_history"].push_back("n" + std::to_string(i));
  ASSERT_TRUE(write_info_document(path, document));
  const auto written = json_file::read(path, RECORD_LIMITS);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("extra").at("kept"), true);
  ASSERT_EQ(written->at("project_history").size(), MAX_PROJECT_HISTORY);
  EXPECT_EQ(written->at("project_history").back(), "n" + std::to_string(2 * MAX_PROJECT_HISTORY - 1));
  // An oversized session id makes `write_info_document` refuse too. The file keeps the earlier
  // document, "extra" included.
  document["session_id"] = std::string(RECORD_LIMITS.max_bytes, 's');
  EXPECT_FALSE(write_info_document(path, document));
  EXPECT_EQ(json_file::read(path, RECORD_LIMITS)->at("extra").at("kept"), true);
}

// Each state's JSON text maps back to the same state. The display name is capitalised, and reading
// from JSON is case-sensitive, so "LIVE" gives no state.
TEST(PerchStateNames, JsonAndDisplay) {
  const std::pair<PerchState, const char*> names[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"}, {PerchState::Live, "live"},
      {PerchState::Psyche, "psyche"},     {PerchState::Spine, "spine"},     {PerchState::Touch, "touch"},
      {PerchState::Working, "working"},
  };
  for (const auto& [state, text] : names) {
    EXPECT_EQ(json_text(state), text);
    EXPECT_EQ(perch_state_from_json(text), state);
  }
  EXPECT_EQ(display_name(PerchState::Working), "Working");
  EXPECT_FALSE(perch_state_from_json("LIVE"));
}

}  // namespace
}  // namespace vesk::types
