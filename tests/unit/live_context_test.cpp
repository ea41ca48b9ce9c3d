/*
 * Tests for the context store: reading a psyche's context for download or injection, folding
 * pending drop files in, trimming to a byte cap, saves, amendments and clears. The ContextStore
 * fixture gives a scoped home, makes an empty project the working directory, and sets PATH to a
 * path under the project that holds no programs, so git cannot run. Each test writes files under
 * psyches/tracked and the project's .claude directory, calls a store function, then checks both
 * the returned text and what is left on disk. The tests without the fixture check the text helpers
 * strip_pulse_log, keep_newest_sections and newest_within against tables of cases. One test uses
 * two threads and reads /proc/locks to confirm that the second thread waits on the store's flock.
 */
#include "live/context.hpp"
#include "live/context_sections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::live::context {
namespace {

using context_sections::keep_newest_sections;
using context_sections::TRIMMED_HEADING;
using test::read_text_file;
using test::write_text_file;

// A home with an empty project as the working directory; git is kept out of
// reach so that saves record no history here (the history has its own tests).
class ContextStore : public ::testing::Test {
 protected:
  // Member order matters here: home_ and project_ are built before cwd_ reads project_'s path, and
  // env_ is declared last, so its PATH change is the first one undone when the fixture is
  // destroyed.
  ContextStore() : cwd_(project_.path()) { env_.set("PATH", (project_.path() / "no-bin").string()); }

  // The store directory under the scoped home. For an id X, the context is X.md here and the
  // memory is X-memformat.xml.
  fs::path tracked() const { return home_.path() / "psyches" / "tracked"; }
  // Drop files sit in the project's .claude directory; for example, drop("commune") is
  // .claude/tosk-commune.md.
  fs::path drop(const std::string& kind) const { return project_.path() / ".claude" / ("tosk-" + kind + ".md"); }
  // The files that hold sections a trim left out, by name.
  std::vector<fs::path> trimmed_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tracked())) {
      // Only this prefix counts, so the context file itself and the memory file are skipped.
      if (entry.path().filename().native().starts_with("tosk.md.trimmed-")) files.push_back(entry.path());
    }
    // Sorted by path so tests can index the files in a fixed order; the two-trim test expects the
    // first trim's file at index 0.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Each scope object restores what it changed when the test ends.
  test::ScopedHome home_;
  test::TempDir project_;
  test::ScopedCwd cwd_;
  test::ScopedEnv env_;
};

// The payload is expected in this order: the memory wrapped in memformat tags, a blank line, the
// context, then each drop under a Pending heading with its write time. Folding a drop in consumes
// its file.
TEST_F(ContextStore, PayloadJoinsMemoryContextAndPendingDrops) {
  write_text_file(tracked() / "tosk-memformat.xml", "<self><id>tosk</id></self>\n");
  write_text_file(tracked() / "tosk.md", "# baseline\n");
  write_text_file(drop("commune"), "pending-body\n");
  const auto payload = download_payload("tosk");
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->starts_with("<memformat>\n<self><id>tosk</id></self>\n</memformat>\n\n# baseline\n\n## Pending "
                                   "Commune (written "))
      << *payload;
  EXPECT_TRUE(payload->ends_with(")\npending-body\n"));
  EXPECT_FALSE(fs::exists(drop("commune")));
  // The section now lives in the context file, so a second download returns it again.
  EXPECT_EQ(download_payload("tosk"), payload);
}

// Neither download form invents a payload, and reading must not create the context file as a side
// effect.
TEST_F(ContextStore, NothingStoredGivesNoPayloadAndCreatesNoContext) {
  EXPECT_FALSE(download_payload("tosk"));
  EXPECT_FALSE(download_payload_for_injection("tosk"));
  EXPECT_FALSE(fs::exists(tracked() / "tosk.md"));
}

// Whether the file exists decides, not what it holds: an empty file gives an empty string rather
// than no value.
TEST_F(ContextStore, AnEmptyContextFileStillCounts) {
  write_text_file(tracked() / "tosk.md", "");
  EXPECT_EQ(download_payload("tosk"), std::optional<std::string>(""));
}

TEST_F(ContextStore, InjectionDropsThePulseLog) {
  write_text_file(tracked() / "tosk-memformat.xml", "<m/>");
  write_text_file(tracked() / "tosk.md", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  // Injection removes the Pulse Log heading, everything after it and the blank line before it. The
  // wrapper adds a newline only after the opening tag, so a memory file with no final newline
  // gives "<m/></memformat>".
  EXPECT_EQ(download_payload_for_injection("tosk"), "<memformat>\n<m/></memformat>\n\n## Status\nrunning\n");
}

// Commune must land before signoff, and a body with no final newline ("signoff body") gets one.
TEST_F(ContextStore, BothDropsAreFoldedCommuneFirst) {
  write_text_file(drop("commune"), "commune body\n");
  write_text_file(drop("signoff"), "signoff body");
  std::string out = "existing";
  ASSERT_TRUE(append_pending_sections(out, project_.path(), "tosk"));
  const auto c = out.find("existing\n\n## Pending Commune (written ");
  const auto s = out.find("\n## Pending Signoff (written ");
  ASSERT_NE(c, std::string::npos) << out;
  ASSERT_NE(s, std::string::npos) << out;
  EXPECT_LT(c, s);
  EXPECT_TRUE(out.ends_with(")\nsignoff body\n"));
  // Because out was "existing" with no newline, one newline is added before the blank line and
  // heading; the context file receives exactly what was appended, which is everything after
  // "existing\n".
  EXPECT_EQ(read_text_file(tracked() / "tosk.md"), out.substr(std::string("existing\n").size()));
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

TEST_F(ContextStore, SectionTimeIsTheDropFilesModificationTime) {
  // TZ is pinned so the offset in the heading reads +00:00.
  test::ScopedEnv tz;
  tz.set("TZ", "UTC");
  write_text_file(drop("commune"), "x\n");
  const timespec times[2] = {{1778832000, 0}, {1778832000, 0}};  // 2026-05-15T08:00:00Z
  // Sets both the access and the modification time of the drop; the heading must show that
  // modification time, not the time of the fold.
  ASSERT_EQ(::utimensat(AT_FDCWD, drop("commune").c_str(), times, 0), 0);
  std::string out;
  ASSERT_TRUE(append_pending_sections(out, project_.path(), "tosk"));
  // When out is empty, the appended text starts with the blank-line separator.
  EXPECT_EQ(out, "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nx\n");
}

TEST_F(ContextStore, NoDropLeavesEverythingAlone) {
  std::string out = "existing payload\n";
  // With no drop, the call returns false, leaves out as it was and creates no context file.
  EXPECT_FALSE(append_pending_sections(out, project_.path(), "tosk"));
  EXPECT_EQ(out, "existing payload\n");
  EXPECT_FALSE(fs::exists(tracked() / "tosk.md"));
}

// A drop that is a symbolic link is refused: nothing is appended, the link stays in place, and the
// text of its target never reaches the context file.
TEST_F(ContextStore, ALinkedDropFileIsNeitherReadNorDeleted) {
  const fs::path secret = project_.path() / "secret-key";
  write_text_file(secret, "PRIVATE KEY\n");
  fs::create_directories(drop("commune").parent_path());
  fs::create_symlink(secret, drop("commune"));
  std::string out;
  EXPECT_FALSE(append_pending_sections(out, project_.path(), "tosk"));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::is_symlink(drop("commune")));
  EXPECT_EQ(read_text_file(tracked() / "tosk.md").find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ContextStore, AFailedAppendKeepsTheDropForRetry) {
  // Making tosk.md a directory forces the append to fail while the drop itself stays readable.
  fs::create_directories(tracked() / "tosk.md");  // a directory cannot be appended to
  write_text_file(drop("commune"), "keep me\n");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(out, project_.path(), "tosk"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The warning names the drop kind and the id. The drop is kept and out stays empty, so a later
  // download can fold the same drop again.
  EXPECT_NE(err.find("psyche-download: failed to append pending commune for tosk to "), std::string::npos) << err;
  EXPECT_NE(err.find("(drop file retained for retry)"), std::string::npos);
  EXPECT_TRUE(err.starts_with("\x1b[31m\u26a0 "));
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_EQ(out, "");
}

// Whether a thread of this process waits for the store's lock: a blocked
// flock on the lock file, as the kernel lists it.
bool waits_for_the_store_lock() {
  struct stat st {};
  // With no lock file, nothing can be waiting on it.
  if (::stat(veskery::history_lock_file().c_str(), &st) != 0) return false;
  // In /proc/locks the inode is the last part of a major:minor:inode field, so it is matched with
  // a leading colon and a trailing space. The pid gets spaces on both sides so that a longer
  // number cannot match.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // Blocked requests are listed with "-> " before the lock type, so this matches threads that
    // wait for the lock, not the one that holds it.
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A save is under way (it holds the store's lock and has read the file) when
// a download folds a pending drop in, or an amendment comes: each waits for
// the lock, and the file keeps both the save's section and its own. Without
// the lock, the save's write would drop what came meanwhile.
TEST_F(ContextStore, ADownloadOrAnAmendmentDuringASaveWaitsAndEverySectionIsKept) {
  struct Case {
    const char* what;
    bool download;  // else an amendment
    std::string section;
  };
  // Both rounds share the fixture's files, so the baseline context is written again at the start
  // of each round.
  for (const auto& c : {Case{"a download's pending drop", true, "pending-body\n"},
                        Case{"an amendment", false, "the amendment\n"}}) {
    SCOPED_TRACE(c.what);
    write_text_file(tracked() / "tosk.md", "# baseline\n");
    write_text_file(home_.path() / "veskery" / "tosk" / "info.json", "{}");
    if (c.download) write_text_file(drop("commune"), "pending-body\n");
    // The test plays the save itself. It takes the lock and keeps it in an optional, so reset()
    // can release it at a chosen moment.
    auto save = context_history::lock_store();
    ASSERT_TRUE(save.ok());
    std::optional<context_history::StoreLock> held(std::move(*save));
    // Read while holding the lock, as a save would, before the other thread starts.
    const std::string read = read_text_file(tracked() / "tosk.md");
    std::thread other([&] {
      if (c.download) {
        EXPECT_TRUE(download_payload("tosk"));
      } else {
        EXPECT_TRUE(amend_signoff_result("tosk", "the amendment"));
      }
    });
    // Waits until the kernel shows the other thread blocked, so the write below really happens
    // while it waits; the 10 seconds only bound a hang.
    EXPECT_TRUE(test::eventually(waits_for_the_store_lock, std::chrono::seconds(10))) << "it never waited";
    // Write-then-rename replaces the whole file, as a save does. Had the other side written first
    // without waiting, this rename would erase its section.
    write_text_file(tracked() / "tosk.md.new", read + "\n## Context Save (now)\nthe save\n");
    fs::rename(tracked() / "tosk.md.new", tracked() / "tosk.md");
    // Releasing the lock lets the waiting thread go on. It must then read the file that holds the
    // save's section and add its own to it.
    held.reset();
    other.join();
    const std::string text = read_text_file(tracked() / "tosk.md");
    EXPECT_NE(text.find("\nthe save\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.section), std::string::npos) << text;
  }
}

// A Pulse Log heading at the start of a line cuts it and everything after it, later sections
// included, whether or not a blank line comes before it. The same words in the middle of a line
// are plain text.
TEST(StripPulseLog, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen 5)\nlog content\n",
       "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
      {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n", "\n"},
      {"text ## Pulse Log (gen1) mid-line\n", "text ## Pulse Log (gen1) mid-line\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_pulse_log(in), want) << in;
}

TEST(KeepNewestSections, LeavesOutTheOldestWithANoteInTheirPlace) {
  // The note takes about 140 bytes; each section below 1,000.
  const std::string head = "# head\n" + std::string(990, 'h') + "\n";
  const std::string a = "## A\n" + std::string(990, 'a') + "\n";
  const std::string b = "## B\n" + std::string(990, 'b') + "\n";
  const std::string old_note = std::string(TRIMMED_HEADING) + "earlier)\nan earlier note\n\n";
  // Sections of many lines, which fit a cap only without the note.
  std::string lines_a = "## A\n", lines_b = "## B\n", lines_c = "## C\n";
  // Each section is a 5-byte heading plus ten 100-byte lines, 1,005 bytes in all. The last case's
  // cap is B+C (2,010) plus 50, too little for a note of about 140 bytes, so B goes as well and
  // only C stays.
  for (int i = 0; i < 10; ++i) {
    lines_a += std::string(99, 'a') + "\n", lines_b += std::string(99, 'b') + "\n", lines_c += std::string(99, 'c') + "\n";
  }
  struct Case {
    const char* name;
    std::string text;
    size_t cap;
    std::string tail;  // what the result ends with, after the note (none: unchanged)
  };
  // Worked sizes: head+a+b is 2,990 bytes and fits 3,000. At 1,500, note plus b is about 1,136
  // bytes but adding a would make about 2,132, so only b stays. At 2,500, about 2,132 fits, so
  // only the head goes.
  const Case cases[] = {
      {"fits", head + a + b, 3000, ""},
      {"the head and the oldest go", head + a + b, 1500, b},
      {"the head goes first", head + a + b, 2500, a + b},
      {"an earlier note is replaced", old_note + a + b, 1500, b},
      {"## mid-line is no heading", "# x ## y\n" + std::string(990, 'h') + "\n" + a, 1500, a},
      {"one section too large keeps its newest lines", "## A\n" + std::string(3000, 'x') + "\nlast line\n", 1000,
       "last line\n"},
      {"the note's own size counts", lines_a + lines_b + lines_c, (lines_b + lines_c).size() + 50, lines_c},
  };
  for (const auto& c : cases) {
    // "T" and "where they are" fill the note's two blanks; the checks below find them after
    // TRIMMED_HEADING and before the note's blank line.
    const auto got = keep_newest_sections(c.text, c.cap, "T", "where they are");
    // The cap holds in every case, note included.
    EXPECT_LE(got.kept.size(), c.cap) << c.name;
    if (c.tail.empty()) {
      EXPECT_EQ(got.kept, c.text) << c.name;
      EXPECT_EQ(got.dropped, "") << c.name;
      continue;
    }
    EXPECT_TRUE(got.kept.starts_with(std::string(TRIMMED_HEADING) + "T)\n")) << c.name << ": " << got.kept.substr(0, 80);
    EXPECT_NE(got.kept.find("; where they are.\n\n"), std::string::npos) << c.name;
    // The note ends at its first blank line, and what follows must be exactly the expected newest
    // text.
    const size_t note_end = got.kept.find("\n\n") + 2;
    EXPECT_EQ(got.kept.substr(note_end), c.tail) << c.name << ": nothing but the note and the newest";
    // dropped followed by the kept tail must rebuild the input, so nothing is lost or duplicated,
    // even when a single section is split.
    EXPECT_EQ(got.dropped + c.tail, c.text) << c.name << ": what went is given back whole";
  }
}

// 1,500 two-byte characters form one 3,000-byte line. With an even cap and an odd cap, the cut
// must fall between characters in both outputs and keep a whole character at the end.
TEST(KeepNewestSections, ALineTooLargeIsCutBetweenCharacters) {
  std::string text = "## A\n";
  for (int i = 0; i < 1500; ++i) text += "\xc3\xa9";  // é, two bytes each
  for (const size_t cap : {1000, 1001}) {
    const auto got = keep_newest_sections(text, cap, "T", "here");
    EXPECT_LE(got.kept.size(), cap) << cap;
    EXPECT_TRUE(utf8::is_valid(got.kept)) << cap;
    EXPECT_TRUE(utf8::is_valid(got.dropped)) << cap;
    EXPECT_TRUE(got.kept.ends_with("\xc3\xa9")) << cap;
  }
}

// The note is given whole and followed by a blank line. With a bound of b+c+10 (2,002), the
// 28-byte note, its blank line and b and c need 2,022 bytes, so b goes. With a bound of 20, the
// note and blank line alone are expected.
TEST(NewestWithin, TheNewestWholeSectionsAfterOneLine) {
  const std::string a = "## A\n" + std::string(990, 'a') + "\n";
  const std::string b = "## B\n" + std::string(990, 'b') + "\n";
  const std::string c = "## C\n" + std::string(990, 'c') + "\n";
  const std::string note = "(older ones are in the file)";
  struct Case {
    const char* name;
    size_t bound;
    std::string want;
  };
  const Case cases[] = {
      {"fits", 4000, a + b + c},
      {"the oldest go", 1500, note + "\n\n" + c},
      {"the note's own size counts", b.size() + c.size() + 10, note + "\n\n" + c},
      {"room for the note alone", 20, note + "\n\n"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(context_sections::newest_within(a + b + c, one.bound, note), one.want) << one.name;
  }
}

TEST_F(ContextStore, ASessionStartsWithTheNewestSectionsWithinItsBound) {
  std::string text;
  // 300 sections of about 1,010 bytes each, roughly 303,000 bytes, followed by a 500,000-byte
  // pulse log.
  for (int i = 0; i < 300; ++i) text += "## Save " + std::to_string(i) + "\n" + std::string(999, 's') + "\n";
  write_text_file(tracked() / "tosk.md", text + "## Pulse Log (gen1)\n" + std::string(500000, 'p') + "\n");
  const auto start = context_for_start("tosk", 100000);
  ASSERT_TRUE(start);
  // The start must fill most of the 100,000-byte bound, drop the pulse log, and put before the
  // newest saves a note that names the context file.
  EXPECT_LE(start->size(), 100000u);
  EXPECT_GT(start->size(), 95000u);
  EXPECT_TRUE(start->starts_with("(Older sections of your context were left out of this start; the whole context is in " +
                                 (tracked() / "tosk.md").native() + ".)\n\n"))
      << start->substr(0, 200);
  EXPECT_TRUE(start->ends_with("## Save 299\n" + std::string(999, 's') + "\n"));
  EXPECT_EQ(start->find("## Pulse Log"), std::string::npos);
  // With a bound larger than everything, the result is the text without the pulse log and without
  // a note.
  EXPECT_EQ(context_for_start("tosk", 10000000), text);
  EXPECT_FALSE(context_for_start("nobody", 100000));

  // The bound comes from the environment variable when its value parses as a number; "lots" falls
  // back to the default.
  EXPECT_EQ(start_context_bound(), START_CONTEXT_BYTES);
  env_.set(START_CONTEXT_VARIABLE, "2000");
  EXPECT_EQ(start_context_bound(), 2000u);
  env_.set(START_CONTEXT_VARIABLE, "lots");
  EXPECT_EQ(start_context_bound(), START_CONTEXT_BYTES);
}

TEST_F(ContextStore, AnAppendPastTheCapRewritesTheFileWithoutItsOldestSections) {
  const fs::path context = tracked() / "tosk.md";
  std::string old = "# baseline\n";
  // Builds a file just under MAX_CONTEXT_BYTES from 100,000-byte sections, so the 2,000-byte drop
  // below pushes it past the cap.
  for (int i = 0; old.size() < MAX_CONTEXT_BYTES - 1000; ++i) old += "## Save " + std::to_string(i) + "\n" + std::string(100000, 's') + "\n";
  fs::create_directories(tracked());
  write_text_file(context, old);
  write_text_file(drop("commune"), std::string(2000, 'c') + "\n");
  std::string out;
  // The trim happens inside the append: the rewritten file starts with the note and no longer has
  // the oldest save.
  ASSERT_TRUE(append_pending_sections(out, project_.path(), "tosk"));
  const std::string now = read_text_file(context);
  EXPECT_LE(now.size(), MAX_CONTEXT_BYTES);
  EXPECT_TRUE(now.starts_with(TRIMMED_HEADING)) << now.substr(0, 200);
  EXPECT_EQ(now.find("## Save 0\n"), std::string::npos);
  EXPECT_NE(now.find("## Pending Commune (written "), std::string::npos);
  EXPECT_FALSE(fs::exists(drop("commune")));
  // With no git, what went is in a file beside the context, which the note names.
  EXPECT_EQ(now.find("Git history"), std::string::npos) << now.substr(0, 300);
  const auto kept = trimmed_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(now.substr(0, 300).find("they are kept in " + kept[0].native() + ".\n"), std::string::npos)
      << now.substr(0, 300);
  // The trimmed-out file plus everything after the note must equal the old file followed by the
  // appended section (out started empty).
  EXPECT_EQ(read_text_file(kept[0]) + now.substr(now.find("\n\n") + 2), old + out)
      << "nothing lost: what went and what stayed are the whole text";
}

// A context at its cap on a machine without git: each save that must leave
// sections out keeps them in a file of its own, never over an earlier one;
// with no name left for that file the save is refused and the file kept whole.
TEST_F(ContextStore, WithoutGitATrimKeepsWhatGoesInAFileOfItsOwnOrIsRefused) {
  const fs::path context = tracked() / "tosk.md";
  std::string old;
  for (int i = 0; old.size() < MAX_CONTEXT_BYTES - 1000; ++i) old += "## Save " + std::to_string(i) + "\n" + std::string(100000, 's') + "\n";
  write_text_file(context, old);
  // Each 200,000-byte save pushes the file past the cap, so each one trims and must write a new
  // trimmed file.
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(context_save_result("tosk", std::string(200000, 'n')));
  const auto kept = trimmed_files();
  ASSERT_EQ(kept.size(), 2u);
  const std::string first = read_text_file(kept[0]), second = read_text_file(kept[1]);
  EXPECT_TRUE(first.starts_with("## Save 0\n")) << first.substr(0, 80);
  // The second trim also removes the first trim's note, which names the first file, so that file
  // stays findable.
  EXPECT_TRUE(second.starts_with(std::string(TRIMMED_HEADING))) << "the earlier note goes with them: " << second.substr(0, 80);
  EXPECT_NE(second.find("they are kept in " + kept[0].native()), std::string::npos);
  const std::string now = read_text_file(context);
  EXPECT_LE(now.size(), MAX_CONTEXT_BYTES);
  EXPECT_NE(now.find("they are kept in "), std::string::npos);

  // Every name a trim could take in the next seconds is taken.
  const auto epoch = veskery::now_epoch_secs();
  for (int64_t at = epoch; at < epoch + 5; ++at) {
    const fs::path name = veskery::trimmed_context_file("tosk", at);
    write_text_file(name, "earlier");
    for (int n = 2; n <= 100; ++n) write_text_file(name.native() + "." + std::to_string(n), "earlier");
  }
  // A 2,000,000-byte save must trim, and with nowhere to keep what it leaves out it fails instead.
  const auto refused = context_save_result("tosk", std::string(2000000, 'r'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("no copy of them could be kept"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_text_file(context), now) << "the file is kept whole";
  // An existing file at one of those names is not overwritten.
  EXPECT_EQ(read_text_file(veskery::trimmed_context_file("tosk", epoch)), "earlier");
}

TEST_F(ContextStore, AmendmentAppendsAfterTheTrimmedText) {
  write_text_file(tracked() / "tosk.md", "# baseline context\nprior state\n\n\n");
  write_text_file(home_.path() / "veskery" / "tosk" / "info.json", "{}");
  // The body is given with spaces around it to show that they are trimmed.
  const auto outcome = amend_signoff_result("tosk", "  post-signoff note \n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->amended);
  const std::string text = read_text_file(tracked() / "tosk.md");
  // Trailing blank lines of the context are cut to one newline, followed by one blank line and the
  // heading; the body is stored as "post-signoff note\n".
  EXPECT_TRUE(text.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with(")\npost-signoff note\n"));
  // A successful amendment also writes a positive epoch to .last-commune-epoch in the id's veskery
  // directory.
  EXPECT_GT(std::stoll(read_text_file(home_.path() / "veskery" / "tosk" / ".last-commune-epoch")), 0);
}

TEST_F(ContextStore, AmendmentErrors) {
  write_text_file(home_.path() / "veskery" / "tosk" / "info.json", "{}");
  const auto missing = amend_signoff_result("tosk", "note");
  ASSERT_FALSE(missing);
  // Without a context file the error has the NO-CONTEXT:<id> prefix.
  EXPECT_TRUE(missing.error().message.starts_with("NO-CONTEXT:tosk ("));
  EXPECT_NE(missing.error().message.find("nothing to amend"), std::string::npos);

  write_text_file(tracked() / "tosk.md", "kept\n");
  // A body of only whitespace is refused, leaving both the file and the epoch marker untouched.
  const auto empty = amend_signoff_result("tosk", " \n\t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty amendment body");
  EXPECT_EQ(read_text_file(tracked() / "tosk.md"), "kept\n");
  EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "tosk" / ".last-commune-epoch"));
}

TEST_F(ContextStore, SaveGoesBeforeThePulseLog) {
  write_text_file(tracked() / "tosk.md", "## Status\nrunning\n\n## Pulse Log (gen1)\npulse\n");
  ASSERT_TRUE(context_save_result("tosk", "wrote the parser\n"));
  const std::string text = read_text_file(tracked() / "tosk.md");
  // The save is placed before the Pulse Log heading, with a blank line on each side, not at the
  // end of the file.
  const auto save = text.find("## Status\nrunning\n\n## Context Save (");
  const auto note = text.find(")\nwrote the parser\n\n## Pulse Log (gen1)\npulse\n");
  EXPECT_NE(save, std::string::npos) << text;
  EXPECT_NE(note, std::string::npos) << text;

  ASSERT_TRUE(context_save_result("fresh", "first"));
  // A new id's file starts with the separator's blank line, since there is no earlier text.
  EXPECT_TRUE(read_text_file(tracked() / "fresh.md").starts_with("\n## Context Save ("));
  // A save of only whitespace fails.
  EXPECT_FALSE(context_save_result("fresh", "  \n"));
}

TEST_F(ContextStore, ClearRemovesTheStoreFilesOfThatIdOnly) {
  write_text_file(tracked() / "tosk.md", "c");
  write_text_file(tracked() / "tosk-memformat.xml", "m");
  write_text_file(home_.path() / "status" / "tosk.json", "{}");
  write_text_file(tracked() / "other.md", "o");
  // Three entries are expected: the context, the memory and status/<id>.json. Another id's file
  // stays.
  const auto removed = clear_psyche_result("tosk");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_FALSE(fs::exists(tracked() / "tosk.md"));
  EXPECT_FALSE(fs::exists(tracked() / "tosk-memformat.xml"));
  EXPECT_FALSE(fs::exists(home_.path() / "status" / "tosk.json"));
  EXPECT_TRUE(fs::exists(tracked() / "other.md"));
}

}  // namespace
}  // namespace vesk::live::context
