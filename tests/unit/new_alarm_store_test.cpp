/*
 * Tests the per-agent alarm store. write_back writes it as a JSON array of epoch and message
 * entries, mode 0600, with no temporary file left beside it. load_with_mtime reads it leniently,
 * and append_entry adds an entry, first setting aside a damaged store and noting this once in the
 * agent's spool. A poll keeps an AlarmCache from load_cache and calls drain_due_into_cache
 * repeatedly. The drain fires due entries into the spool, writes back the rest merged with what
 * the store holds now, and backs off after spool failures. The last test races forked writers
 * against a draining poll.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/new_alarm_store.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::new_alarm_store {
namespace {

using test::read_text_file;
using test::write_text_file;

// Rows stay in the spool, since later calls in one test still see earlier rows. A failed read
// records a test failure and yields an empty list.
std::vector<spool::SpoolRow> spooled(const std::string& id) {
  auto rows = spool::peek_all(id, veskery::veskery_dir());
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<spool::SpoolRow>{};
}

class NewAlarmStore : public ::testing::Test {
 protected:
  test::ScopedHome home;
  // Members initialize in declaration order, so home is in place before pulse_file computes the
  // path of agent "self".
  fs::path path = veskery::pulse_file("self");
};

// The rendered form is pretty-printed JSON with two-space indents and escaped quotes and newlines.
// An empty list is written as "[]" with no trailing newline.
TEST_F(NewAlarmStore, WriteBackAndLoadRoundTrip) {
  const std::vector<PulseEntry> entries = {{1700000000, "first"}, {1700000100, "second \"q\"\n"}};
  ASSERT_TRUE(write_back(path, entries).ok());
  EXPECT_EQ(read_text_file(path),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n"
            "  {\n    \"epoch\": 1700000100,\n    \"message\": \"second \\\"q\\\"\\n\"\n  }\n]");
  // Only the permission bits are compared; the file-type bits are masked off.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const LoadedStore loaded = load_with_mtime(path);
  EXPECT_EQ(loaded.entries, entries);
  EXPECT_TRUE(loaded.mtime.has_value());

  ASSERT_TRUE(write_back(path, {}).ok());
  EXPECT_EQ(read_text_file(path), "[]");
  // The store's directory holds nothing but the store, so replacing the file left no temporary
  // behind.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path(), path) << "no temporary file is left behind";
  }

  // A missing file gives no entries and no mtime. Every file that exists, even an unreadable one,
  // gives an mtime.
  const LoadedStore missing = load_with_mtime(home.path() / "nope.json");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.mtime.has_value());
}

// In a readable array, an entry survives only with an integer epoch that fits int64 and a string
// message. Floats, quoted numbers, missing fields, non-objects, null and 2^63 are skipped, while
// INT64_MIN is kept. For duplicate keys the last one wins. A top-level object, truncated text or
// an empty file yields no entries.
TEST_F(NewAlarmStore, ReadsLeniently) {
  struct Case {
    std::string text;
    std::vector<PulseEntry> entries;
  };
  // In the second case, {"epoch": 1, "message": "a", "epoch": 2} becomes {2, "a"}, and the entry
  // whose last message is null is dropped. The array nested in the outer array is skipped, as is
  // the object used as an epoch.
  const Case cases[] = {
      {R"([{"epoch": 1.5, "message": "float"}, {"epoch": 5, "message": "ok", "extra": true},
          {"epoch": "5", "message": "quoted"}, {"epoch": 6}, {"message": "no epoch"}, 7, null,
          {"epoch": 9223372036854775808, "message": "too big"},
          {"epoch": -9223372036854775808, "message": "min"}, {"epoch": 8, "message": 8}])",
       {{5, "ok"}, {std::numeric_limits<int64_t>::min(), "min"}}},
      {R"([{"epoch": 1, "message": "a", "epoch": 2}, {"message": 1, "epoch": 3, "message": "b"},
          {"epoch": 4, "message": "c", "message": null}, {"epoch": {"epoch": 5}, "message": "d"},
          [{"epoch": 6, "message": "nested"}], {"epoch": 7, "message": "e", "x": [{"epoch": 8}]}])",
       {{2, "a"}, {3, "b"}, {7, "e"}}},
      {"{\"epoch\": 1, \"message\": \"not an array\"}", {}},
      {"[{\"epoch\": 1, \"message\": \"cut", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    write_text_file(path, c.text);
    const LoadedStore loaded = load_with_mtime(path);
    EXPECT_EQ(loaded.entries, c.entries) << c.text;
    EXPECT_TRUE(loaded.mtime.has_value()) << c.text;
  }
}

// The second list cannot be rendered because of the 0xFF byte, so the write fails and the store
// keeps its earlier bytes exactly.
TEST_F(NewAlarmStore, RenderFailureLeavesTheStoreAlone) {
  ASSERT_TRUE(write_back(path, {{1, "kept"}}).ok());
  const std::string before = read_text_file(path);
  EXPECT_FALSE(write_back(path, {{1, "kept"}, {2, "bad \xFF bytes"}}).ok());
  EXPECT_EQ(read_text_file(path), before);
}

// Two alarms and a stray byte, an object, a file over the cap, bytes that are
// no UTF-8, a message of a megabyte cut short: each is set aside with its
// bytes before the new alarm is written, and the perch is told once, in a few
// lines of UTF-8 whatever the store held.
TEST_F(NewAlarmStore, ADamagedStoreIsSetAsideBeforeANewAlarmIsWritten) {
  const int64_t now = now_secs();
  // The over-the-cap case is valid JSON of MAX_STORE_BYTES + 2 bytes, damaged by size alone. The
  // last case is a 1 MiB message with no closing quote, which the spool notice cannot quote whole.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"stray byte", R"([{"epoch": 1, "message": "one"}, {"epoch": 2, "message": "two"}]x)"},
      {"an object", R"({"epoch": 1, "message": "one"})"},
      {"over the cap", "[" + std::string(MAX_STORE_BYTES, ' ') + "]"},
      {"not UTF-8", "[{\"epoch\": 1, \"message\": \"\xFF\"}]"},
      {"a long message cut short", "[{\"epoch\": 1, \"message\": \"" + std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    // The store's directory and the perch are both removed each round, so each case starts with no
    // store, no earlier set-aside file and an empty spool.
    fs::remove_all(path.parent_path());
    fs::remove_all(veskery::perch_dir("self"));
    fs::create_directories(path.parent_path());
    write_text_file(path, c.text);
    // The result holds an optional path. It is set when a damaged store was moved aside and empty
    // when the store read cleanly; the outer value is an error when the alarm was not added.
    const auto added = append_entry(path, {now + 60, "new"}, "self");
    ASSERT_TRUE(added) << c.name << ": " << added.error().message;
    ASSERT_TRUE(*added) << c.name << ": set aside";
    EXPECT_EQ((*added)->parent_path(), path.parent_path());
    EXPECT_EQ((*added)->filename().native().rfind("self.json.unreadable-", 0), 0u) << (*added)->native();
    EXPECT_EQ(read_text_file(**added), c.text) << c.name << ": its bytes, unchanged";
    EXPECT_EQ(load_with_mtime(path).entries, (std::vector<PulseEntry>{{now + 60, "new"}})) << c.name;
    const auto rows = spooled("self");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].body.rfind("ALARM STORE SET ASIDE: ", 0), 0u) << rows[0].body;
    EXPECT_NE(rows[0].body.find((*added)->native()), std::string::npos) << rows[0].body;
    // The notice stays under 4096 bytes and is valid UTF-8, whatever size or encoding the damaged
    // bytes had.
    EXPECT_LT(rows[0].body.size(), 4096u) << c.name;
    EXPECT_TRUE(utf8::is_valid(rows[0].body)) << c.name;
    // The store now reads: the next alarm sets nothing aside.
    const auto next = append_entry(path, {now + 90, "next"}, "self");
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << c.name;
    EXPECT_EQ(spooled("self").size(), 1u) << c.name;
  }
}

// Three stores are set aside well within the same few seconds. Each still holds the bytes it was
// written with, so no set-aside name was reused.
TEST_F(NewAlarmStore, AStoreSetAsideInTheSameSecondNeverReplacesAnEarlierOne) {
  std::vector<fs::path> aside;
  for (int i = 0; i < 3; ++i) {
    write_text_file(path, "damaged " + std::to_string(i));
    const auto added = append_entry(path, {now_secs() + 60, "new"}, "self");
    ASSERT_TRUE(added && *added);
    aside.push_back(**added);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text_file(aside[static_cast<size_t>(i)]), "damaged " + std::to_string(i));
}

// The store is damaged after the cache was loaded. The drain notices the change and sets the store
// aside rather than firing from the stale cache, then empties the cache to match and leaves no
// file at the store path.
TEST_F(NewAlarmStore, APollSetsAsideAStoreDamagedWhileItRuns) {
  const int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now + 7200, "stay"}}).ok());
  AlarmCache cache = load_cache(path);
  ASSERT_EQ(cache.entries.size(), 1u);
  write_text_file(path, "[{\"epoch\": 1, \"message\": \"cut");
  drain_due_into_cache(cache, "self", path);
  EXPECT_TRUE(cache.entries.empty()) << "what the store held is what was set aside";
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(spooled("self").size(), 1u);
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(spooled("self").size(), 1u) << "said once";

  // A new alarm after it starts a sound store, which the poll fires.
  ASSERT_TRUE(append_entry(path, {now - 1, "after"}, "self").ok());
  // The alarm added after the set-aside is already due, so this drain fires it as the second spool
  // row.
  drain_due_into_cache(cache, "self", path);
  const auto rows = spooled("self");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1].body.find(": after"), std::string::npos) << rows[1].body;
}

// Every name a store set aside now could take is taken: the poll says so once,
// leaves the store as it is, and reads it again only once it changes.
TEST_F(NewAlarmStore, APollThatCannotSetAsideADamagedStoreSaysSoOnce) {
  const int64_t now = now_secs();
  const std::string damaged = "[{\"epoch\": 1, \"message\": \"cut";
  write_text_file(path, damaged);
  // For each second from now to now + 3, the plain set-aside name and the suffixes .2 through .100
  // are all occupied. That makes 400 files, leaving the poll no free name.
  for (int64_t second = now; second <= now + 3; ++second) {
    const fs::path aside = veskery::unreadable_file(path, second);
    write_text_file(aside, "taken");
    for (int n = 2; n <= 100; ++n) write_text_file(fmt::format("{}.{}", aside.native(), n), "taken");
  }
  AlarmCache cache = load_cache(path);
  // Returns what one drain printed to stderr.
  const auto drain = [&] {
    testing::internal::CaptureStderr();
    drain_due_into_cache(cache, "self", path);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_NE(drain().find("[FIRE-ERROR] the alarm store of self is damaged and could not be set aside"),
            std::string::npos);
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(drain(), "") << "said once, turn " << turn;
  EXPECT_EQ(read_text_file(path), damaged) << "never written over";
  EXPECT_TRUE(spooled("self").empty());
  // append_entry also refuses to write over a store it cannot set aside.
  EXPECT_FALSE(append_entry(path, {now + 60, "new"}, "self")) << "new-alarm refuses it too";
  EXPECT_EQ(read_text_file(path), damaged);

  // Rewriting the store changes it, so the next drain reads it again and silently fires its due
  // entry.
  write_text_file(path, "[{\"epoch\": 1, \"message\": \"mended\"}]");
  EXPECT_EQ(drain(), "");
  const auto rows = spooled("self");
  ASSERT_EQ(rows.size(), 1u) << "the store, once it changes, is read again";
  EXPECT_NE(rows[0].body.find(": mended"), std::string::npos) << rows[0].body;
}

// Each 0x01 byte becomes a six-character escape in JSON. 3145728 bytes become 18874368, which is
// 18874370 with the two quotes, past the 16777216-byte limit. The check is on the rendered size,
// and nothing is written.
TEST_F(NewAlarmStore, ARefusedAlarmNamesWhatJsonMadeOfItsMessage) {
  // 3 MiB of control characters are 18 MiB written as JSON.
  const std::string controls(3 << 20, '\x01');
  const auto refused = append_entry(path, {now_secs() + 60, controls}, "self");
  ASSERT_FALSE(refused);
  const std::string& why = refused.error().message;
  EXPECT_NE(why.find("more than the 16777216"), std::string::npos) << why;
  EXPECT_NE(why.find("this message of 3145728 bytes takes 18874370 in it"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(path)) << "nothing written";
}

// The smallest future epoch is returned regardless of list order. A list with no future entry, or
// no entries at all, gives nullopt.
TEST(NewAlarmNext, EarliestFutureEpoch) {
  const int64_t now = now_secs();
  struct Case {
    std::vector<PulseEntry> entries;
    std::optional<int64_t> next;
  };
  const Case cases[] = {
      {{{now - 10, "a"}, {now + 9999, "b"}, {now + 500, "c"}}, now + 500},
      {{{now - 10, "a"}, {now - 1, "b"}}, std::nullopt},
      {{}, std::nullopt},
      {{{now + 1000, "only"}}, now + 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(next_pulse_epoch(c.entries), c.next);
}

// Due entries are spooled from the agent itself, and the rest are returned in order with a count
// of what fired. The body starts with "TIMED PULSE (target=", carries "; fired=", and ends with ":
// " and the message.
TEST_F(NewAlarmStore, FireExpiredInlineSpoolsOnlyDueEntries) {
  const int64_t now = now_secs();
  const FireOutcome out = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, "self");
  EXPECT_EQ(out.fired, 1u);
  EXPECT_EQ(out.remaining, (std::vector<PulseEntry>{{now + 3600, "future"}}));
  const auto rows = spooled("self");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "self");
  EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (target=", 0), 0u) << rows[0].body;
  EXPECT_NE(rows[0].body.find("; fired="), std::string::npos);
  EXPECT_EQ(rows[0].body.substr(rows[0].body.size() - 6), ": past");
}

// INT64_MIN has no calendar date, so the target is printed as the raw number and the alarm still
// fires.
TEST_F(NewAlarmStore, EpochOutsideTheCalendarStillFires) {
  const int64_t far = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(fire_entry({far, "ancient"}, "self"));
  const auto rows = spooled("self");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (target=-9223372036854775808; fired=", 0), 0u) << rows[0].body;
}

// With no store and nothing cached, a drain must not create an empty store file.
TEST_F(NewAlarmStore, DrainOfEmptyCacheCreatesNoStore) {
  AlarmCache cache = load_cache(path);
  drain_due_into_cache(cache, "self", path);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(fs::exists(path));
}

// The due entry is spooled once, and the cache and the store are left holding the same single
// future entry.
TEST_F(NewAlarmStore, DrainFiresDueAndKeepsFuture) {
  const int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "fire-me"}, {now + 7200, "stay"}}).ok());
  AlarmCache cache = load_cache(path);
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{now + 7200, "stay"}}));
  EXPECT_EQ(load_with_mtime(path).entries, cache.entries);
  const auto rows = spooled("self");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (target=", 0), 0u);

  // A second drain has nothing due and fires nothing again.
  drain_due_into_cache(cache, "self", path);
  EXPECT_EQ(spooled("self").size(), 1u);
}

// The write-back starts from the store as it is now, not from the cache. The entry appended after
// load_cache survives and joins the cache, while the due one fires once.
TEST_F(NewAlarmStore, DrainKeepsEntriesAddedAfterTheCacheWasLoaded) {
  const int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "due"}, {now + 7200, "stay"}}).ok());
  AlarmCache cache = load_cache(path);
  ASSERT_TRUE(append_entry(path, {now + 9000, "added later"}, "self").ok());
  drain_due_into_cache(cache, "self", path);
  const std::vector<PulseEntry> expected = {{now + 7200, "stay"}, {now + 9000, "added later"}};
  EXPECT_EQ(load_with_mtime(path).entries, expected);
  EXPECT_EQ(cache.entries, expected);
  EXPECT_EQ(spooled("self").size(), 1u);
}

TEST_F(NewAlarmStore, AnAlarmThatWouldMakeTheStoreUnreadableIsRefusedAndTheOthersStay) {
  // Two alarms of 10 MiB: the store would pass what its reader accepts, read
  // as empty from then on, and the next write would erase both.
  const int64_t now = now_secs();
  // 10 << 20 is 10485760 bytes. One such message fits, but two come to 20971520 bytes before any
  // framing, past 16777216. The refusal leaves the first alarm in place, and a small one still
  // goes in after it.
  const std::string large(10 << 20, 'x');
  ASSERT_TRUE(append_entry(path, {now + 100, large}, "self").ok());
  const auto refused = append_entry(path, {now + 200, large}, "self");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("more than the 16777216"), std::string::npos) << refused.error().message;
  ASSERT_TRUE(append_entry(path, {now + 300, "small"}, "self").ok());
  const auto entries = load_with_mtime(path).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message.size(), large.size());
  EXPECT_EQ(entries[1].message, "small");
}

// A store created after an empty load is picked up by the drain. Its due entry fires, and the
// store is rewritten as "[]" rather than removed.
TEST_F(NewAlarmStore, DrainPicksUpAStoreWrittenAfterAnEmptyLoad) {
  AlarmCache cache = load_cache(path);
  ASSERT_TRUE(append_entry(path, {now_secs() - 1, "scheduled while polling"}, "self").ok());
  drain_due_into_cache(cache, "self", path);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(read_text_file(path), "[]");
  EXPECT_EQ(spooled("self").size(), 1u);
}

TEST_F(NewAlarmStore, FailedSpoolWriteKeepsTheAlarmForTheNextDrain) {
  // A plain file where the target's perch directory belongs: its spool
  // cannot be created.
  const fs::path blocker = veskery::veskery_dir() / "blocked";
  write_text_file(blocker, "not a directory");
  const int64_t now = now_secs();
  const std::vector<PulseEntry> entries = {{now - 5, "retry me"}, {now + 7200, "later"}};
  ASSERT_TRUE(write_back(path, entries).ok());
  AlarmCache cache = load_cache(path);

  testing::internal::CaptureStderr();
  // The target's perch path is blocked by the plain file, so opening the spool fails and the error
  // line names the target.
  drain_due_into_cache(cache, "blocked", path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for blocked: ", 0), 0u) << err;
  // A failed spool write drops nothing: the cache and the store both still hold the due entry.
  EXPECT_EQ(cache.entries, entries);
  EXPECT_EQ(load_with_mtime(path).entries, entries);

  fs::remove(blocker);
  cache.retry.not_before = std::chrono::steady_clock::now();  // the retry is due
  // With the blocker gone and the retry forced due, the perch can be created, so the alarm fires
  // and only the future entry remains.
  drain_due_into_cache(cache, "blocked", path);
  EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{now + 7200, "later"}}));
  EXPECT_EQ(load_with_mtime(path).entries, cache.entries);
  EXPECT_EQ(spooled("blocked").size(), 1u);
}

// A spool that cannot be written is tried again after a minute, then every
// ten minutes, and its error is printed once per streak of failures.
TEST_F(NewAlarmStore, FailedSpoolWriteBacksOffAndReportsOncePerStreak) {
  using Clock = std::chrono::steady_clock;
  // A directory at the spool file's path makes every spool write fail until it is removed.
  const fs::path spool_db = veskery::spool_file_in(veskery::perch_dir("broken"));
  fs::create_directories(spool_db);  // a directory where the spool file belongs
  const int64_t now = now_secs();
  ASSERT_TRUE(write_back(path, {{now - 5, "due"}}).ok());
  AlarmCache cache = load_cache(path);
  const auto drain = [&] {
    testing::internal::CaptureStderr();
    drain_due_into_cache(cache, "broken", path);
    return testing::internal::GetCapturedStderr();
  };
  // The time left before a retry is allowed. It is read only while not_before is set.
  const auto retry_in = [&] { return *cache.retry.not_before - Clock::now(); };

  EXPECT_EQ(drain().rfind("[FIRE-ERROR] spool write failed for broken: ", 0), 0u);
  ASSERT_TRUE(cache.retry.not_before);
  // The first back-off is one minute. The lower bound of 55 s allows for time spent in the drain.
  EXPECT_GT(retry_in(), std::chrono::seconds(55));
  EXPECT_LE(retry_in(), std::chrono::seconds(60));

  const auto first_retry = *cache.retry.not_before;
  EXPECT_EQ(drain(), "") << "no retry before the minute is up";
  EXPECT_EQ(*cache.retry.not_before, first_retry);

  cache.retry.not_before = Clock::now();
  // After a failed retry the gap grows to ten minutes and stays there, and the streak's error is
  // not printed again.
  EXPECT_EQ(drain(), "") << "a failure of the same streak is not printed again";
  EXPECT_GT(retry_in(), std::chrono::seconds(590));
  cache.retry.not_before = Clock::now();
  EXPECT_EQ(drain(), "");
  EXPECT_GT(retry_in(), std::chrono::seconds(590)) << "later retries stay ten minutes apart";
  EXPECT_EQ(load_with_mtime(path).entries.size(), 1u) << "the alarm is kept";

  // Once the spool can be written, the due alarm fires, the cache empties and not_before is
  // cleared.
  fs::remove_all(spool_db);
  cache.retry.not_before = Clock::now();
  EXPECT_EQ(drain(), "");
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(spooled("broken").size(), 1u);
  EXPECT_FALSE(cache.retry.not_before) << "a success ends the streak";

  // The spool is blocked again after the streak ended, so this failure starts a new streak and is
  // printed.
  fs::remove_all(spool_db.parent_path());
  fs::create_directories(spool_db);  // fails again: a new streak is reported
  ASSERT_TRUE(write_back(path, {{now - 5, "again"}}).ok());
  EXPECT_EQ(drain().rfind("[FIRE-ERROR] spool write failed for broken: ", 0), 0u);
}

// Processes that add alarms while a poll drains the same store: every future
// alarm survives and every due one fires exactly once.
TEST_F(NewAlarmStore, ConcurrentSchedulingAndDrainingLoseNothing) {
  // 3 writers × 12 alarms make 36. The even indices (18) are due and the odd ones (18) are far
  // off, so 18 must fire and 18 must remain.
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 12;
  const int64_t now = now_secs();
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Each child only appends and leaves through _exit, skipping the parent's exit handlers. Its
    // status says whether every append succeeded.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kPerWriter; ++i) {
        const bool due = i % 2 == 0;
        const PulseEntry e{due ? now - 1 : now + 7200, "w" + std::to_string(w) + "-" + std::to_string(i)};
        // ok is on the right of &&, so every append still runs after one fails.
        ok = append_entry(path, e, "racer").ok() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  AlarmCache cache = load_cache(path);
  size_t running = children.size();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The parent drains while the children run and reaps them without blocking. A pid of 0 marks a
  // child already reaped.
  while (running > 0) {
    // Any remaining children are killed before the failure is reported.
    if (std::chrono::steady_clock::now() > give_up) {
      for (pid_t pid : children) {
        if (pid != 0) ::kill(pid, SIGKILL);
      }
      FAIL() << running << " writers still running after 30 s";
    }
    drain_due_into_cache(cache, "racer", path);
    running = 0;
    for (pid_t& pid : children) {
      if (pid == 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      } else {
        ++running;
      }
    }
  }
  // One drain after every writer has exited catches alarms appended since the last drain.
  drain_due_into_cache(cache, "racer", path);
  const auto left = load_with_mtime(path).entries;
  EXPECT_EQ(left.size(), static_cast<size_t>(kWriters * kPerWriter / 2));
  for (const auto& e : left) EXPECT_EQ(e.epoch, now + 7200) << e.message;
  EXPECT_EQ(spooled("racer").size(), static_cast<size_t>(kWriters * kPerWriter / 2));
}

}  // namespace
}  // namespace vesk::new_alarm_store
