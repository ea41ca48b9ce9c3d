/*
 * Tests the excerpt taken from a JSONL session transcript. keep_line decides for each line whether
 * it is shown, and extract_excerpt copies the newest kept lines after a cursor into a 0600 file
 * within a byte cap. ExcerptCounts reports the bytes written, the lines kept, the lines skipped as
 * not UTF-8, and the second of the newest kept line, which the next run takes as its cursor.
 * excerpt_source_from and excerpt_source_tag turn a result into an outcome kind and a tag, and
 * bumps_cursor tells whether the cursor moves.
 */
#include "live/wrapper/echo_excerpt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vesk::echo_excerpt {
namespace {

constexpr int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// Builds one transcript line of type user from a timestamp and raw JSON content.
std::string user_line(const std::string& stamp, const std::string& content_json) {
  return R"({"type":"user","timestamp":")" + stamp + R"(","message":{"role":"user","content":)" + content_json +
         "}}";
}

std::string assistant_line(const std::string& stamp, const std::string& content_json) {
  return R"({"type":"assistant","timestamp":")" + stamp + R"(","message":{"role":"assistant","content":)" +
         content_json + "}}";
}

TEST(KeepLine, Table) {
  // One second past the cursor, so the timestamp never decides the shape cases below.
  const std::string after = "2024-04-20T08:00:01+00:00";
  const struct {
    std::string line;
    bool kept;
  } cases[] = {
      {"", false},
      {"not json", false},
      {"[1,2]", false},  // JSON, but not an object
      {R"("text")", false},
      {"null", false},
      {R"({"type":"user","timestamp":"2024-04-20T08:00:01+00:00","message":{"content":"x"})", false},  // cut
      {R"({"type":"system","timestamp":"2024-04-20T08:00:01+00:00","message":{}})", false},
      {user_line(after, R"("hello world")"), true},
      {user_line(after, R"([{"type":"text","text":"hi"}])"), true},
      {user_line(after, "[]"), true},
      {user_line(after, R"(["loose", 3, {"no_type":1}, {"type":5}])"), true},
      {user_line(after, R"({"any":"object"})"), true},
      {user_line(after, R"([{"type":"text","text":"a"},{"type":"tool_result","content":"x"}])"), false},
      {user_line(after, "null"), false},
      {user_line(after, "true"), false},
      {user_line(after, "42"), false},
      {R"({"type":"user","timestamp":"2024-04-20T08:00:01+00:00","message":{"role":"user"}})", false},
      {R"({"type":"user","timestamp":"2024-04-20T08:00:01+00:00","message":"flat"})", false},
      {assistant_line(after, R"([{"type":"text","text":"done"}])"), true},
      {assistant_line(after, R"([{"type":"thinking","thinking":"hmm"},{"type":"tool_use"}])"), true},
      {assistant_line(after, R"([{"type":"tool_use","name":"Bash"}])"), false},
      {assistant_line(after, "[]"), false},
      {assistant_line(after, R"("plain text")"), false},
      {R"({"type":"assistant","timestamp":"2024-04-20T08:00:01+00:00","message":{}})", false},
      {R"({"type":"User","timestamp":"2024-04-20T08:00:01+00:00","message":{"content":"x"}})", false},
      {R"({"timestamp":"2024-04-20T08:00:01+00:00","message":{"content":"x"}})", false},  // no type
      {R"({"type":7,"timestamp":"2024-04-20T08:00:01+00:00","message":{"content":"x"}})", false},
      // Timestamps.
      {R"({"type":"user","message":{"role":"user","content":"x"}})", false},
      {user_line("2024-04-20T08:00:00+00:00", R"("x")"), false},  // exactly the cursor
      {user_line("2024-04-20T08:00:00.999Z", R"("x")"), false},   // the fraction is dropped
      {user_line("2024-04-20T08:00:01.001Z", R"("x")"), true},
      {user_line("2024-04-20T08:00:01Z", R"("x")"), true},
      {user_line("2024-04-20T09:00:01+01:00", R"("x")"), true},   // 08:00:01Z
      {user_line("2024-04-20T09:00:00+01:00", R"("x")"), false},  // 08:00:00Z
      {user_line("2024-04-20T03:00:00-05:00", R"("x")"), false},  // 08:00:00Z
      {user_line("2024-04-20T08:00:01", R"("x")"), false},        // no offset
      {user_line("yesterday", R"("x")"), false},
      {user_line("2024-02-30T08:00:01Z", R"("x")"), false},  // no such day
      {R"({"type":"user","timestamp":1713600001,"message":{"content":"x"}})", false},
  };
  // A line is kept only if it is a JSON object of type user or assistant, stamped after the cursor
  // in whole seconds, with an explicit offset, on a real day. User content may be a string, an
  // object, or an array with no tool_result item. Assistant content must be an array holding at
  // least one item that is not tool_use.
  for (const auto& c : cases) EXPECT_EQ(keep_line(c.line, kCursor), c.kept) << c.line;
}

class ExcerptCopy : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // dir_ is declared first, so it exists by the time these paths are built from it.
  std::filesystem::path source_ = dir_.path() / "session.jsonl";
  std::filesystem::path dest_ = dir_.path() / "echo-input-1.jsonl";

  // 99, 100 and 98 bytes, then a line of tool calls only.
  std::string first_ = user_line("2024-04-20T08:00:01+00:00", R"("first")");
  std::string middle_ = user_line("2024-04-20T08:00:02+00:00", R"("middle")");
  std::string last_ = user_line("2024-04-20T08:00:03+00:00", R"("last")");
  std::string tools_ = assistant_line("2024-04-20T08:00:04+00:00", R"([{"type":"tool_use","name":"Bash"}])");

  void write_source(const std::string& text) { test::write_text_file(source_, text); }
};

TEST_F(ExcerptCopy, NewestLinesWithinTheCap) {
  // The CRLF after middle_ is written back as a plain LF, and each kept line counts its one LF in
  // the bytes.
  write_source(first_ + "\n" + middle_ + "\r\n" + last_ + "\n" + tools_);  // last line without its end
  const struct {
    uint64_t cap;
    ExcerptCounts counts;
    std::string text;
  } cases[] = {
      {65536, {300, 3, 0, kCursor + 3}, first_ + "\n" + middle_ + "\n" + last_ + "\n"},
      {300, {300, 3, 0, kCursor + 3}, first_ + "\n" + middle_ + "\n" + last_ + "\n"},  // exactly the cap
      {299, {200, 2, 0, kCursor + 3}, middle_ + "\n" + last_ + "\n"},
      {150, {99, 1, 0, kCursor + 3}, last_ + "\n"},
      {99, {99, 1, 0, kCursor + 3}, last_ + "\n"},
      {98, {0, 0, 0}, ""},  // every line alone is too long: an empty excerpt
      {0, {0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = extract_excerpt(source_, dest_, kCursor, c.cap);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.counts) << c.cap;
    EXPECT_EQ(test::read_text_file(dest_), c.text) << c.cap;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The excerpt file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A kept line too long for the cap on its own, newest or not, is left out; it
// never pushes the lines around it out of the excerpt.
TEST_F(ExcerptCopy, ALineLongerThanTheCapLeavesTheOthersIn) {
  // 1 MiB of text makes this line far longer than the 64 KiB cap used below.
  const std::string huge = user_line("2024-04-20T08:00:05+00:00", "\"" + std::string(1 << 20, 'x') + "\"");
  // A line of tool calls only, which keep_line drops whatever its size.
  const std::string huge_tools = assistant_line("2024-04-20T08:00:06+00:00",
                                                R"([{"type":"tool_use","input":")" + std::string(1 << 20, 'y') + "\"}]");
  const struct {
    const char* name;
    std::string source;
    std::string text;
  } cases[] = {
      {"newest", first_ + "\n" + middle_ + "\n" + last_ + "\n" + huge + "\n", first_ + "\n" + middle_ + "\n" + last_ + "\n"},
      {"newest, without its line end", first_ + "\n" + huge, first_ + "\n"},
      {"in the middle", first_ + "\n" + huge + "\r\n" + last_ + "\n", first_ + "\n" + last_ + "\n"},
      {"not kept anyway", first_ + "\n" + huge_tools + "\n" + last_, first_ + "\n" + last_ + "\n"},
  };
  for (const auto& c : cases) {
    write_source(c.source);
    auto got = extract_excerpt(source_, dest_, kCursor, 65536);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(test::read_text_file(dest_), c.text) << c.name;
  }
}

// Only a regular file is read: a FIFO at the transcript's place is an I/O
// error at once, never waited on, and creates no excerpt.
TEST_F(ExcerptCopy, AFifoIsNoTranscript) {
  ASSERT_EQ(::mkfifo(source_.c_str(), 0600), 0);
  auto got = extract_excerpt(source_, dest_, kCursor, 65536);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(excerpt_source_from(got).kind, ExcerptSource::Kind::IoErr);
  EXPECT_FALSE(std::filesystem::exists(dest_));
}

TEST_F(ExcerptCopy, LinesThatAreNotUtf8AreCountedAndSkipped) {
  // Two lines fail UTF-8: the user line with a byte the encoding refuses, and a line of two raw
  // bytes. Both are counted as skipped, and the rest gives 99+98+2 = 199 bytes.
  write_source(first_ + "\n" + user_line("2024-04-20T08:00:02Z", "\"caf\xE9\"") + "\n\xFF\xFE\n" + last_ + "\n");
  auto got = extract_excerpt(source_, dest_, kCursor, 65536);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (ExcerptCounts{199, 2, 2, kCursor + 3}));
  EXPECT_EQ(test::read_text_file(dest_), first_ + "\n" + last_ + "\n");
}

TEST_F(ExcerptCopy, ReplacesAnExistingFileAndKeepsNothingAtOrBeforeTheCursor) {
  test::write_text_file(dest_, "old content that is longer than what follows\n");
  write_source(first_ + "\n" + middle_ + "\n" + last_ + "\n");
  // Cursor kCursor + 2 leaves only last_, stamped one second later, and the shorter result
  // replaces the old file entirely.
  auto got = extract_excerpt(source_, dest_, kCursor + 2, 65536);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (ExcerptCounts{99, 1, 0, kCursor + 3}));
  EXPECT_EQ(test::read_text_file(dest_), last_ + "\n");
}

// Lines of the second in which the excerpt is taken wait for the next one: a
// line of that second written after the read would otherwise fall behind a
// cursor moved to it.
TEST_F(ExcerptCopy, LinesOfTheExcerptsOwnSecondWait) {
  write_source(first_ + "\n" + middle_ + "\n" + last_ + "\n");
  // The fifth argument is the second the excerpt is taken in. last_ falls in that second and
  // waits, so the returned cursor is middle_'s second.
  auto got = extract_excerpt(source_, dest_, kCursor, 65536, kCursor + 3);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (ExcerptCounts{201, 2, 0, kCursor + 2}));
  EXPECT_EQ(test::read_text_file(dest_), first_ + "\n" + middle_ + "\n");
  // The next run, starting from that cursor, picks up last_.
  got = extract_excerpt(source_, dest_, kCursor + 2, 65536);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (ExcerptCounts{99, 1, 0, kCursor + 3}));
}

TEST_F(ExcerptCopy, OutcomesAndTheCursorRule) {
  // No transcript: not found, and nothing is created.
  auto missing = extract_excerpt(dir_.path() / "absent.jsonl", dest_, kCursor, 65536);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dest_));
  const auto missing_source = excerpt_source_from(missing);
  EXPECT_EQ(missing_source.kind, ExcerptSource::Kind::Missing);
  // A missing transcript does not move the cursor.
  EXPECT_FALSE(missing_source.bumps_cursor());
  EXPECT_EQ(excerpt_source_tag(missing_source), (ExcerptTag{0, 0, 0, "missing"}));

  // A destination that cannot be created: an I/O error after the source was read.
  write_source(first_ + "\n");
  auto unwritable = extract_excerpt(source_, dir_.path() / "no-dir" / "x.jsonl", kCursor, 65536);
  ASSERT_FALSE(unwritable.ok());
  // A directory missing on the way is "not found" too, whichever file it concerned.
  EXPECT_EQ(excerpt_source_from(unwritable).kind, ExcerptSource::Kind::Missing);
  // A directory as destination is an I/O error with a message, and it moves the cursor just as a
  // successful copy does.
  auto is_dir = extract_excerpt(source_, dir_.path(), kCursor, 65536);
  ASSERT_FALSE(is_dir.ok());
  const auto io = excerpt_source_from(is_dir);
  EXPECT_EQ(io.kind, ExcerptSource::Kind::IoErr);
  EXPECT_FALSE(io.error.empty());
  EXPECT_TRUE(io.bumps_cursor());

  // Only an Ok tag carries the counts; an I/O error's tag holds zeros and its kind name.
  const ExcerptSource ok{ExcerptSource::Kind::Ok, {10, 2, 0}, {}};
  EXPECT_EQ(excerpt_source_tag(ok), (ExcerptTag{10, 2, 0, "ok"}));
  EXPECT_TRUE((ExcerptSource{ExcerptSource::Kind::Ok, {100, 5, 0}, {}}).bumps_cursor());
  const ExcerptSource denied{ExcerptSource::Kind::IoErr, {}, "permission denied"};
  EXPECT_EQ(excerpt_source_tag(denied), (ExcerptTag{0, 0, 0, "io_err"}));
  EXPECT_TRUE(denied.bumps_cursor());
  // A successful Result becomes an Ok source with the same counts and no error text.
  EXPECT_EQ(excerpt_source_from(Result<ExcerptCounts>(ExcerptCounts{7, 1, 3})),
            (ExcerptSource{ExcerptSource::Kind::Ok, {7, 1, 3}, {}}));
}

}  // namespace
}  // namespace vesk::echo_excerpt
