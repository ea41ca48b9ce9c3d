/*
 * Tests helpers of the poll loop: scanning an agent's drop files, the announcer that decides when
 * a drop is due again, taking a drop and putting it back, the argv and environment check for a
 * handoff child, the loop deadline, and perch id validation. DropAnnouncer is fed successive scans
 * with explicit steady_clock times, so its schedule is checked without sleeping.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <limits>

#include "common/veskery.hpp"
#include "road/drop_files.hpp"
#include "road/handoff.hpp"
#include "road/poll.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::drop_files::DropFile;
using vesk::test::ScopedEnv;
using vesk::test::TempDir;
using vesk::test::write_text_file;
using Clock = std::chrono::steady_clock;

// Only <id>-commune.md and <id>-signoff.md inside home/.claude are found, commune first. Paths are
// absolute, with forward slashes and no long-path prefix.
TEST(ScanDropFiles, FindsCommuneThenSignoffAndNothingElse) {
  TempDir dir;
  const auto home = dir.path();
  EXPECT_TRUE(vesk::drop_files::scan_drop_files(home, "tosk").empty()) << "no .claude directory";

  write_text_file(home / ".claude" / "tosk-signoff.md", "bye");
  write_text_file(home / ".claude" / "other-commune.md", "not ours");
  write_text_file(home / ".claude" / "tosk-commune.txt", "wrong extension");
  auto only_signoff = vesk::drop_files::scan_drop_files(home, "tosk");
  ASSERT_EQ(only_signoff.size(), 1u);
  EXPECT_EQ(only_signoff[0].kind, "signoff");

  write_text_file(home / ".claude" / "tosk-commune.md", "hello");
  auto both = vesk::drop_files::scan_drop_files(home, "tosk");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, "commune");
  EXPECT_EQ(both[1].kind, "signoff");
  const std::string suffix = "/.claude/tosk-commune.md";
  ASSERT_GE(both[0].path.size(), suffix.size());
  EXPECT_EQ(both[0].path.substr(both[0].path.size() - suffix.size()), suffix);
  for (const auto& d : both) {
    EXPECT_EQ(d.path.find('\\'), std::string::npos);
    EXPECT_NE(d.path.rfind("//?/", 0), 0u);
    EXPECT_EQ(d.path.front(), '/') << "canonical, absolute";
  }
}

// Ids that are empty, dots, or contain a separator or a colon return nothing, even where a
// matching file exists in the directory scanned.
TEST(ScanDropFiles, RefusesIdsThatAreNotOnePathComponent) {
  TempDir dir;
  write_text_file(dir.path() / "x-commune.md", "outside .claude");
  write_text_file(dir.path() / ".claude" / "x-commune.md", "inside");
  for (const char* id : {"", "..", "../x", "a/b", "a\\b", "c:d"}) {
    EXPECT_TRUE(vesk::drop_files::scan_drop_files(dir.path() / ".claude" / "sub", id).empty()) << id;
    EXPECT_TRUE(vesk::drop_files::scan_drop_files(dir.path(), id).empty()) << id;
  }
}

// With a 60s repeat: a drop is due at first sight, quiet until 60s, then due again. A size change
// makes it due at once, and so does reappearing after a removal.
TEST(DropAnnouncer, AnnouncesOnceThenOnChangeOrAfterTheRepeatInterval) {
  TempDir dir;
  const auto path = dir.path() / ".claude" / "tosk-commune.md";
  write_text_file(path, "one");
  vesk::drop_files::DropAnnouncer announcer(60s);
  const auto t0 = Clock::now();
  auto scan = [&] { return vesk::drop_files::scan_drop_files(dir.path(), "tosk"); };

  EXPECT_EQ(announcer.due(scan(), t0).size(), 1u);
  EXPECT_TRUE(announcer.due(scan(), t0 + 500ms).empty());
  EXPECT_TRUE(announcer.due(scan(), t0 + 59s).empty());
  EXPECT_EQ(announcer.due(scan(), t0 + 60s).size(), 1u) << "repeated after a minute";

  write_text_file(path, "changed size");
  EXPECT_EQ(announcer.due(scan(), t0 + 61s).size(), 1u) << "changed";
  EXPECT_TRUE(announcer.due(scan(), t0 + 62s).empty());

  std::filesystem::remove(path);
  EXPECT_TRUE(announcer.due(scan(), t0 + 63s).empty());
  // Same size as the previous content, so only the removal seen in between makes it new.
  write_text_file(path, "changed size");  // same size, but dropped again
  EXPECT_EQ(announcer.due(scan(), t0 + 64s).size(), 1u) << "a new drop after removal";
}

// A drop its Psyche keeps (its turn failed) is announced again after growing
// pauses, also when the wrapper took it and put it back unchanged.
TEST(DropAnnouncer, AKeptDropIsRetriedWithGrowingPauses) {
  TempDir dir;
  const auto path = dir.path() / ".claude" / "tosk-commune.md";
  write_text_file(path, "kept");
  vesk::drop_files::DropAnnouncer announcer(60s, 240s);
  const auto t0 = Clock::now();
  auto scan = [&] { return vesk::drop_files::scan_drop_files(dir.path(), "tosk"); };
  EXPECT_EQ(announcer.due(scan(), t0).size(), 1u);
  EXPECT_EQ(announcer.due(scan(), t0 + 60s).size(), 1u);
  EXPECT_TRUE(announcer.due(scan(), t0 + 60s + 119s).empty());
  ASSERT_TRUE(vesk::drop_files::take_drop(path));  // taken for a turn...
  // While taken, the scan sees no file, so nothing is due; the put-back copy at 175s keeps its
  // schedule and becomes due at 180s.
  EXPECT_TRUE(announcer.due(scan(), t0 + 170s).empty());
  ASSERT_TRUE(vesk::drop_files::put_back_drop(path));  // ...that failed
  EXPECT_TRUE(announcer.due(scan(), t0 + 175s).empty()) << "put back unchanged: it keeps its pause";
  EXPECT_EQ(announcer.due(scan(), t0 + 180s).size(), 1u);
  EXPECT_TRUE(announcer.due(scan(), t0 + 180s + 239s).empty());
  EXPECT_EQ(announcer.due(scan(), t0 + 420s).size(), 1u);
  EXPECT_EQ(announcer.due(scan(), t0 + 660s).size(), 1u) << "the pause stops growing at its longest";
}

// Taking a drop never replaces an older taken copy, and putting one back
// never replaces a newer drop.
TEST(DropFiles, TakeAndPutBackReplaceNothing) {
  // A missing drop gives NotFound. A second take is refused while a taken copy exists, a put-back
  // is refused while a newer drop exists, and both files keep their content.
  TempDir dir;
  const auto path = dir.path() / ".claude" / "tosk-commune.md";
  EXPECT_EQ(vesk::drop_files::take_drop(path).error().kind, vesk::ErrorKind::NotFound);
  write_text_file(path, "one");
  ASSERT_TRUE(vesk::drop_files::take_drop(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  write_text_file(path, "two");
  EXPECT_FALSE(vesk::drop_files::take_drop(path));
  EXPECT_FALSE(vesk::drop_files::put_back_drop(path));
  EXPECT_EQ(vesk::test::read_text_file(vesk::drop_files::taken_drop_path(path)), "one");
  EXPECT_EQ(vesk::test::read_text_file(path), "two");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(vesk::drop_files::taken_drop_path(path), path);
  EXPECT_EQ(vesk::drop_files::take_drop(path).error().kind, vesk::ErrorKind::InvalidData);  // never a link
}

// The id and "listen" always come first; psyche overrides live, so at most one role flag is
// appended.
TEST(ArgvRewrite, KeepsIdAndAtMostOneRoleFlag) {
  struct Case {
    bool live;
    bool psyche;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, false, {"poll", "tosk", "listen"}},
      {true, false, {"poll", "tosk", "listen", "--live"}},
      {false, true, {"poll", "tosk", "listen", "--psyche"}},
      {true, true, {"poll", "tosk", "listen", "--psyche"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::handoff::argv_rewrite("tosk", c.live, c.psyche), c.want)
        << "live=" << c.live << " psyche=" << c.psyche;
  }
}

// Milliseconds from now until t, negative once t has passed.
double ms_from_now(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - Clock::now()).count();
}

// The deadline is the earlier of now plus the base in milliseconds and the alarm in epoch seconds.
// An alarm 3s ahead with a 60s base lands near 3000ms, with wide tolerance because the alarm is
// whole seconds.
TEST(ComputeLoopDeadline, TakesTheEarlierOfBaseAndNextAlarm) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_NEAR(ms_from_now(vesk::poll::compute_loop_deadline(500, now + 2)), 500, 200);
  EXPECT_NEAR(ms_from_now(vesk::poll::compute_loop_deadline(1000, std::nullopt)), 1000, 200);
  EXPECT_LT(ms_from_now(vesk::poll::compute_loop_deadline(5000, now)), 500);
  EXPECT_LT(ms_from_now(vesk::poll::compute_loop_deadline(5000, now - 3600)), 1);
  EXPECT_NEAR(ms_from_now(vesk::poll::compute_loop_deadline(60000, now + 3)), 3000, 1100);
}

// Extreme inputs clamp: a maximal base with no alarm, or with the largest alarm, gives
// time_point::max; the smallest alarm gives a deadline already due.
TEST(ComputeLoopDeadline, SaturatesInsteadOfOverflowing) {
  const auto max = Clock::time_point::max();
  EXPECT_EQ(vesk::poll::compute_loop_deadline(std::numeric_limits<uint64_t>::max(), std::nullopt), max);
  EXPECT_EQ(vesk::poll::compute_loop_deadline(std::numeric_limits<uint64_t>::max(),
                                              std::numeric_limits<int64_t>::max()),
            max);
  EXPECT_LT(ms_from_now(vesk::poll::compute_loop_deadline(std::numeric_limits<uint64_t>::max(),
                                                          std::numeric_limits<int64_t>::min())),
            1);
  EXPECT_NEAR(ms_from_now(vesk::poll::compute_loop_deadline(500, std::numeric_limits<int64_t>::max())),
              500, 200);
}

// Only presence matters: an empty value counts the same as "1".
TEST(IsHandoffChild, PresenceCountsEvenWhenEmpty) {
  {
    ScopedEnv unset;
    unset.unset("VESK_HANDOFF_CHILD");
    EXPECT_FALSE(vesk::handoff::is_handoff_child());
  }
  {
    ScopedEnv empty;
  empty.set("VESK_HANDOFF_CHILD", "");
    EXPECT_TRUE(vesk::handoff::is_handoff_child());
  }
  {
    ScopedEnv one;
  one.set("VESK_HANDOFF_CHILD", "1");
    EXPECT_TRUE(vesk::handoff::is_handoff_child());
  }
}

// Letters, digits, hyphen, underscore and dot are accepted. Empty ids, "." and "..", separators,
// colons and a leading hyphen are refused.
TEST(PerchIdForPoll, RefusesPathsAndOptionLookalikes) {
  for (const char* ok : {"tosk", "tosk-psyche", "a_b-1", "x.y"}) {
    EXPECT_TRUE(vesk::veskery::is_perch_id(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "-x", "--setup"}) {
    EXPECT_FALSE(vesk::veskery::is_perch_id(bad)) << bad;
  }
}

}  // namespace
