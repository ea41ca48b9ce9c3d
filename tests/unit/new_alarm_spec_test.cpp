/*
 * Checks the parsers behind schedule. parse_relative_spec turns the text after '+' into seconds
 * with overflow checks. parse_time_spec adds the clock to relative specs and otherwise expects an
 * absolute form. parse_absolute_spec takes RFC 3339 instants, or naive local times resolved in the
 * current TZ, where skipped and repeated times are refused. resolve_body chooses the body from
 * words, then a message file, then stdin, and is_msys_mangled flags bodies that look like
 * rewritten paths.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "road/new_alarm_spec.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::new_alarm_spec {
namespace {

// The suffix shared by relative "unrecognized" messages. It starts with the quote that closes the
// quoted spec.
const char* const kRelUnrec = "': expected +Nm, +Nh, or +NhMm";

struct RelativeCase {
  std::string rest;  // after the '+'
  std::optional<int64_t> seconds;
  std::string error;
};

// Only lowercase h and m are accepted, with an optional hours part before a required minutes part.
// Each part may carry a sign, so "-5m" is -300 and "1h-30m" is 1800. Errors come in three kinds: a
// shape no form matches, a count that does not parse as a number, and a count that parses but
// overflows once scaled.
TEST(NewAlarmSpec, RelativeGrammarAndMessages) {
  // INT64_MAX / 60 floors to 153722867280912930, so one more minute overflows when multiplied by
  // 60. INT64_MAX / 3600 floors to 2562047788015215, so 2562047788015216h overflows.
  // 2562047788015215h is 9223372036854774000 s, and adding 10000000m (600000000 s) overflows the
  // sum. A 20-digit count does not fit 64 bits at all, so it is reported as invalid minutes
  // instead.
  const RelativeCase cases[] = {
      {"30m", 1800, ""},
      {"2h", 7200, ""},
      {"1h30m", 5400, ""},
      {"0m", 0, ""},
      {"-5m", -300, ""},
      {"+5m", 300, ""},
      {"1h-30m", 1800, ""},
      {"xyz", std::nullopt, std::string("unrecognized time spec '+xyz") + kRelUnrec},
      {"30M", std::nullopt, std::string("unrecognized time spec '+30M") + kRelUnrec},
      {"30", std::nullopt, std::string("unrecognized time spec '+30") + kRelUnrec},
      {"30m ", std::nullopt, std::string("unrecognized time spec '+30m ") + kRelUnrec},
      {"", std::nullopt, std::string("unrecognized time spec '+") + kRelUnrec},
      {"1h30", std::nullopt, std::string("unrecognized time spec '1h30") + kRelUnrec},
      {"h", std::nullopt, "invalid hours in 'h'"},
      {"1.5h", std::nullopt, "invalid hours in '1.5h'"},
      {"1hxm", std::nullopt, "invalid minutes in '1hxm'"},
      {"m", std::nullopt, "invalid minutes in 'm'"},
      {"+-5m", std::nullopt, "invalid minutes in '+-5m'"},
      {" 5m", std::nullopt, "invalid minutes in ' 5m'"},
      {"99999999999999999999m", std::nullopt, "invalid minutes in '99999999999999999999m'"},
      // Counts that fit 64 bits but overflow once scaled by their unit.
      {"153722867280912931m", std::nullopt, "time spec '153722867280912931m' is out of range"},
      {"2562047788015216h", std::nullopt, "time spec '2562047788015216h' is out of range"},
      {"2562047788015215h10000000m", std::nullopt,
       "time spec '2562047788015215h10000000m' is out of range"},
  };
  for (const auto& c : cases) {
    const auto got = parse_relative_spec(c.rest);
    if (c.seconds) {
      ASSERT_TRUE(got.ok()) << c.rest << ": " << got.error().message;
      EXPECT_EQ(*got, *c.seconds) << c.rest;
    } else {
      ASSERT_FALSE(got.ok()) << c.rest;
      EXPECT_EQ(got.error().message, c.error) << c.rest;
    }
  }
}

// Each due time is checked against clock readings taken just before and just after the parse, so
// the test holds even if the second ticks during parse_time_spec.
TEST(NewAlarmSpec, RelativeSpecsCountFromTheClock) {
  const std::pair<const char*, int64_t> cases[] = {{"+30m", 1800}, {"+1h30m", 5400}, {"+2h", 7200},
                                                   {"+0m", 0},     {"+1h-30m", 1800}};
  for (const auto& [spec, offset] : cases) {
    const int64_t before = time::now_secs_or_stop();
    const auto due = parse_time_spec(spec);
    const int64_t after = time::now_secs_or_stop();
    ASSERT_TRUE(due.ok()) << spec;
    EXPECT_GE(*due, before + offset) << spec;
    EXPECT_LE(*due, after + offset) << spec;
  }
}

// 153722867280912930 minutes is 9223372036854775800 s, only 7 below INT64_MAX. Scaling succeeds,
// and only adding the current epoch overflows.
TEST(NewAlarmSpec, ClockPlusOffsetThatOverflowsIsRefused) {
  // Fits after scaling (about 2^63 - now), but not once the clock is added.
  const auto due = parse_time_spec("+153722867280912930m");
  ASSERT_FALSE(due.ok());
  EXPECT_EQ(due.error().message, "time spec '+153722867280912930m' is out of range");
}

// Every refusal uses the one message that names both grammars. The cases are a day past the
// month's end, a space for T, missing seconds, an offset without a colon, hour 24, a space before
// '+', and the empty string.
TEST(NewAlarmSpec, UnrecognizedAbsoluteSpecs) {
  const char* const specs[] = {"bad", " +30m", "2026-02-30T10:00:00", "2026-03-29 15:30:00",
                               "2026-03-29T15:30", "2026-03-29T15:30:00+0200", "2026-03-29T24:00:00",
                               ""};
  for (const char* spec : specs) {
    const auto got = parse_time_spec(spec);
    ASSERT_FALSE(got.ok()) << spec;
    EXPECT_EQ(got.error().message,
              std::string("unrecognized time spec '") + spec +
                  "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
  }
}

// The offset is subtracted to reach UTC, so the +02:00 and -07:00 forms give the same epoch as Z.
// Fractional seconds are dropped, not rounded. A lowercase z is accepted, and instants before the
// epoch give negative values.
TEST(NewAlarmSpec, Rfc3339InstantsIgnoreTheLocalZone) {
  const std::pair<const char*, int64_t> cases[] = {
      {"2026-03-29T15:30:00Z", 1774798200},
      {"2026-03-29T15:30:00+00:00", 1774798200},
      {"2026-03-29T15:30:00.999Z", 1774798200},
      {"2026-03-29T17:30:00+02:00", 1774798200},
      {"2026-03-29T08:30:00-07:00", 1774798200},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00z", 1709164800},
  };
  for (const auto& [spec, epoch] : cases) {
    const auto got = parse_absolute_spec(spec);
    ASSERT_TRUE(got.ok()) << spec;
    EXPECT_EQ(*got, epoch) << spec;
  }
  // These are refused outright: a dot with no digits, a leap day in a non-leap year, and an offset
  // hour of 24.
  EXPECT_FALSE(time::parse_rfc3339("2026-03-29T15:30:00.Z"));
  EXPECT_FALSE(time::parse_rfc3339("2025-02-29T00:00:00Z"));
  EXPECT_FALSE(time::parse_rfc3339("2026-03-29T15:30:00+24:00"));
}

// Sets TZ for one test and restores it afterwards.
class NewAlarmLosAngeles : public ::testing::Test {
 protected:
  // tzset follows the change of TZ so later local-time conversions in this process use the new
  // zone.
  void SetUp() override {
    tz_.emplace().set("TZ", "America/Los_Angeles");
    ::tzset();
  }
  // Resetting tz_ destroys the ScopedEnv and so restores TZ. tzset runs again so the next test
  // does not keep this zone's rules.
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }

 private:
  // Held in an optional so the ScopedEnv is built in SetUp and destroyed in TearDown, each
  // followed by a tzset.
  std::optional<test::ScopedEnv> tz_;
};

// A time inside the spring gap does not exist, and a time in the autumn hour that occurs twice is
// ambiguous. Both are refused rather than guessed. The instants on either side of the gap are 1 s
// apart in epoch although their wall clocks are an hour and a second apart.
TEST_F(NewAlarmLosAngeles, LocalTimesAcrossDaylightSavingChanges) {
  struct Case {
    const char* spec;
    std::optional<int64_t> epoch;
  };
  const Case cases[] = {
      {"2026-03-29T15:30:00", 1774823400},  // PDT, UTC-7
      {"2026-01-15T09:00:00", 1768496400},  // PST, UTC-8
      {"2026-03-08T01:59:59", 1772963999},  // just before the spring gap
      {"2026-03-08T03:00:00", 1772964000},  // just after it
      {"2026-03-08T02:30:00", std::nullopt},  // skipped
      {"2026-11-01T01:30:00", std::nullopt},  // repeated
      {"2026-11-01T02:30:00", 1793529000},    // after the repeat, PST
  };
  for (const auto& c : cases) {
    const auto got = parse_absolute_spec(c.spec);
    if (c.epoch) {
      ASSERT_TRUE(got.ok()) << c.spec << ": " << got.error().message;
      EXPECT_EQ(*got, *c.epoch) << c.spec;
    } else {
      ASSERT_FALSE(got.ok()) << c.spec;
      const std::string spec = c.spec;
      // The two refusals have different messages, so the expected text is chosen by which refused
      // spec this is.
      const std::string want = spec == "2026-03-08T02:30:00"
                                   ? "local datetime '" + spec + "' does not exist: a daylight-saving change skips it"
                                   : "ambiguous local datetime '" + spec + "'";
      EXPECT_EQ(got.error().message, want);
    }
  }
}

// For a repeated time, local_to_epoch reports both readings: the PDT one first and the PST one
// 3600 s later (1793525400 - 1793521800). A skipped time is marked Skipped.
TEST_F(NewAlarmLosAngeles, LocalToEpochTellsSkippedFromRepeated) {
  const auto repeated = time::local_to_epoch(*time::parse_naive_datetime("2026-11-01T01:30:00"));
  EXPECT_EQ(repeated.kind, time::LocalResult::Repeated);
  EXPECT_EQ(repeated.earliest, 1793521800);  // PDT
  EXPECT_EQ(repeated.latest, 1793525400);    // PST
  const auto skipped = time::local_to_epoch(*time::parse_naive_datetime("2026-03-08T02:30:00"));
  EXPECT_EQ(skipped.kind, time::LocalResult::Skipped);
}

// format_local takes a strftime-style pattern. Here %:z prints the offset with a colon, -07:00 for
// an instant in daylight time under the fixture's zone.
TEST_F(NewAlarmLosAngeles, FiredTextRendersWithTheLocalOffset) {
  EXPECT_EQ(time::format_local(1774823400, "%Y-%m-%dT%H:%M:%S%:z"), "2026-03-29T15:30:00-07:00");
}

// Writes `content` to a file named `name` in `dir`; its path.
fs::path file_in(const test::TempDir& dir, const std::string& name, const std::string& content) {
  const fs::path p = dir.path() / name;
  test::write_text_file(p, content);
  return p;
}

// The returned reader gives back the same text on every call and increments *reads, so a case can
// check whether resolve_body consulted stdin. The counter must outlive the reader.
StdinReader stdin_text(std::string text, int* reads) {
  return [text = std::move(text), reads]() -> Result<std::string> {
    ++*reads;
    return text;
  };
}

// Words win when any carries non-blank text. They are joined by single spaces and keep their own
// padding, so " padded " and "x " become " padded  x ". All-blank words fall through to the file,
// then to stdin. File and stdin bodies lose their trailing line ends, CR LF included, but keep
// other whitespace, as the "  " and "\tkept\t" bodies show.
TEST(NewAlarmBody, SourcesInOrderOfPrecedence) {
  const test::TempDir dir;
  const fs::path from_file = file_in(dir, "msg.txt", "from file\n");
  const fs::path blanks = file_in(dir, "blanks.txt", "  \n");
  const fs::path crlf = file_in(dir, "crlf.txt", "line one\r\nline two\r\n\r\n");
  struct Case {
    std::vector<std::string> words;
    std::optional<fs::path> file;
    std::string stdin_text;
    std::string body;
    bool reads_stdin;
  };
  const Case cases[] = {
      {{"hello", "world"}, std::nullopt, "ignored", "hello world", false},
      {{" padded ", "x "}, from_file, "ignored", " padded  x ", false},
      {{"words"}, from_file, "ignored", "words", false},
      {{}, from_file, "ignored", "from file", false},
      {{" ", ""}, from_file, "ignored", "from file", false},
      {{}, blanks, "ignored", "  ", false},
      {{}, crlf, "ignored", "line one\r\nline two", false},
      {{}, std::nullopt, "from stdin\n\n", "from stdin", true},
      {{"", "\t"}, std::nullopt, "\tkept\t\r\n", "\tkept\t", true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    const auto got = resolve_body(c.words, c.file, stdin_text(c.stdin_text, &reads));
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message;
    EXPECT_EQ(*got, c.body);
    EXPECT_EQ(reads, c.reads_stdin ? 1 : 0) << c.body;
  }
}

// A named file that cannot be used is an error and never falls through to stdin, so only the last
// two cases reach a reader. Read errors carry the path and the system's reason. A file or stdin
// text made only of line ends counts as empty. A reader's own error is wrapped as "stdin read
// failed".
TEST(NewAlarmBody, Errors) {
  const test::TempDir dir;
  const fs::path only_line_ends = file_in(dir, "empty.txt", "\r\n\n");
  const fs::path missing = dir.path() / "missing.txt";
  const fs::path not_utf8 = file_in(dir, "bad.txt", "caf\xE9\n");
  int reads = 0;
  struct Case {
    std::optional<fs::path> file;
    StdinReader reader;
    std::string error;
  };
  const Case cases[] = {
      {only_line_ends, stdin_text("x", &reads),
       "NEW-ALARM-INVALID: message file " + only_line_ends.native() + " is empty"},
      {missing, stdin_text("x", &reads),
       "NEW-ALARM-INVALID: cannot read message file " + missing.native() + ": No such file or directory"},
      {dir.path(), stdin_text("x", &reads),
       "NEW-ALARM-INVALID: cannot read message file " + dir.path().native() + ": Is a directory"},
      {not_utf8, stdin_text("x", &reads),
       "NEW-ALARM-INVALID: cannot read message file " + not_utf8.native() +
           ": stream did not contain valid UTF-8"},
      {std::nullopt, stdin_text("\n\r\n", &reads),
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
       "stdin."},
      {std::nullopt, [] { return Result<std::string>(Error("Bad file descriptor")); },
       "NEW-ALARM-INVALID: stdin read failed: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    const auto got = resolve_body({}, c.file, c.reader);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// fd_reader wraps a descriptor as a StdinReader. The write end is closed first so the read meets
// end of file, and the trailing newline is stripped like any stdin body.
TEST(NewAlarmBody, ReadsADescriptorWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "piped body\n";
  // The text is small enough to fit in the pipe's buffer, so this write completes before anything
  // reads.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const auto got = resolve_body({}, std::nullopt, fd_reader(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "piped body");
}

// The cases show the limits. An absolute path into usr, mingw64 or mingw32, or into a lowercase
// one-letter directory, is flagged, even after leading spaces. A drive path alone is not enough:
// "C:/Users/me/notes" and a lowercase "program files" pass. Uppercase "/C/Users", a digit before
// the colon, a doubled slash and the empty string are not flagged.
TEST(NewAlarmBody, MsysMangledBodies) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/local/bin/foo", true},
      {"/mingw64/bin/bar", true},
      {"/mingw32/bin/bar", true},
      {"/c/Users/x", true},
      {"/d/work", true},
      {"  /usr/share", true},
      {"C:/Program Files/Git/klv-plan-phase 19", true},
      {"D:/Program Files/Git/foo", true},
      {"C:/Users/me/klv-audit-uat", true},
      {"C:/Users/me/KLV-Audit", true},
      {"C:/tmp/zna:live-foo", true},
      {"e:/x/Claude/tool", true},
      {"Check if CI pipeline finished", false},
      {"Review PR #42 before EOD", false},
      {"/klv-plan-phase 19 --research", false},
      {"//klv-plan-phase 19", false},
      {"C:/Users/me/notes", false},
      {"C:/program files/git/foo", false},
      {"1:/klv-x", false},
      {"/C/Users", false},
      {"", false},
  };
  for (const auto& [body, mangled] : cases) EXPECT_EQ(is_msys_mangled(body), mangled) << body;
}

}  // namespace
}  // namespace vesk::new_alarm_spec
