#include "live/context.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "support/files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::live::context {
namespace {

using test::read_text_file;
using test::write_text_file;

// A home with an empty project as the working directory; git is kept out of
// reach so that saves record no history here (the history has its own tests).
class ContextStore : public ::testing::Test {
 protected:
  ContextStore() : cwd_(project_.path()) { env_.set("PATH", (project_.path() / "no-bin").string()); }

  fs::path tracked() const { return home_.path() / "psyches" / "tracked"; }
  fs::path drop(const std::string& kind) const { return project_.path() / ".claude" / ("tosk-" + kind + ".md"); }

  test::ScopedHome home_;
  test::TempDir project_;
  test::ScopedCwd cwd_;
  test::ScopedEnv env_;
};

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

TEST_F(ContextStore, NothingStoredGivesNoPayloadAndCreatesNoContext) {
  EXPECT_FALSE(download_payload("tosk"));
  EXPECT_FALSE(download_payload_for_injection("tosk"));
  EXPECT_FALSE(fs::exists(tracked() / "tosk.md"));
}

TEST_F(ContextStore, AnEmptyContextFileStillCounts) {
  write_text_file(tracked() / "tosk.md", "");
  EXPECT_EQ(download_payload("tosk"), std::optional<std::string>(""));
}

TEST_F(ContextStore, InjectionDropsThePulseLog) {
  write_text_file(tracked() / "tosk-memformat.xml", "<m/>");
  write_text_file(tracked() / "tosk.md", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
  EXPECT_EQ(download_payload_for_injection("tosk"), "<memformat>\n<m/></memformat>\n\n## Status\nrunning\n");
}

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
  EXPECT_EQ(read_text_file(tracked() / "tosk.md"), out.substr(std::string("existing\n").size()));
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

TEST_F(ContextStore, SectionTimeIsTheDropFilesModificationTime) {
  test::ScopedEnv tz;
  tz.set("TZ", "UTC");
  write_text_file(drop("commune"), "x\n");
  const timespec times[2] = {{1778832000, 0}, {1778832000, 0}};  // 2026-05-15T08:00:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, drop("commune").c_str(), times, 0), 0);
  std::string out;
  ASSERT_TRUE(append_pending_sections(out, project_.path(), "tosk"));
  EXPECT_EQ(out, "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nx\n");
}

TEST_F(ContextStore, NoDropLeavesEverythingAlone) {
  std::string out = "existing payload\n";
  EXPECT_FALSE(append_pending_sections(out, project_.path(), "tosk"));
  EXPECT_EQ(out, "existing payload\n");
  EXPECT_FALSE(fs::exists(tracked() / "tosk.md"));
}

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
  fs::create_directories(tracked() / "tosk.md");  // a directory cannot be appended to
  write_text_file(drop("commune"), "keep me\n");
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(out, project_.path(), "tosk"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("psyche-download: failed to append pending commune for tosk to "), std::string::npos) << err;
  EXPECT_NE(err.find("(drop file retained for retry)"), std::string::npos);
  EXPECT_TRUE(err.starts_with("\x1b[31m\u26a0 "));
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_EQ(out, "");
}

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
  struct Case {
    const char* name;
    std::string text;
    size_t cap;
    std::string tail;  // what the result ends with, after the note (none: unchanged)
  };
  const Case cases[] = {
      {"fits", head + a + b, 3000, ""},
      {"the head and the oldest go", head + a + b, 1500, b},
      {"the head goes first", head + a + b, 2500, a + b},
      {"an earlier note is replaced", old_note + a + b, 1500, b},
      {"## mid-line is no heading", "# x ## y\n" + std::string(990, 'h') + "\n" + a, 1500, a},
      {"one section too large keeps its newest lines", "## A\n" + std::string(3000, 'x') + "\nlast line\n", 1000,
       "last line\n"},
  };
  for (const auto& c : cases) {
    const std::string got = keep_newest_sections(c.text, c.cap, "T");
    EXPECT_LE(got.size(), c.cap) << c.name;
    if (c.tail.empty()) {
      EXPECT_EQ(got, c.text) << c.name;
      continue;
    }
    EXPECT_TRUE(got.starts_with(std::string(TRIMMED_HEADING) + "T)\n")) << c.name << ": " << got.substr(0, 80);
    EXPECT_TRUE(got.ends_with(c.tail)) << c.name;
    const size_t note_end = got.find("\n\n") + 2;
    EXPECT_EQ(got.substr(note_end), c.tail) << c.name << ": nothing but the note and the newest";
  }
}

TEST(KeepNewestSections, ALineTooLargeIsCutBetweenCharacters) {
  std::string text = "## A\n";
  for (int i = 0; i < 1500; ++i) text += "\xc3\xa9";  // é, two bytes each
  for (const size_t cap : {1000, 1001}) {
    const std::string got = keep_newest_sections(text, cap, "T");
    EXPECT_LE(got.size(), cap) << cap;
    EXPECT_TRUE(utf8::is_valid(got)) << cap;
    EXPECT_TRUE(got.ends_with("\xc3\xa9")) << cap;
  }
}

TEST_F(ContextStore, AnAppendPastTheCapRewritesTheFileWithoutItsOldestSections) {
  const fs::path context = tracked() / "tosk.md";
  std::string old = "# baseline\n";
  for (int i = 0; old.size() < MAX_CONTEXT_BYTES - 1000; ++i) old += "## Save " + std::to_string(i) + "\n" + std::string(100000, 's') + "\n";
  fs::create_directories(tracked());
  write_text_file(context, old);
  write_text_file(drop("commune"), std::string(2000, 'c') + "\n");
  std::string out;
  ASSERT_TRUE(append_pending_sections(out, project_.path(), "tosk"));
  const std::string now = read_text_file(context);
  EXPECT_LE(now.size(), MAX_CONTEXT_BYTES);
  EXPECT_TRUE(now.starts_with(TRIMMED_HEADING)) << now.substr(0, 200);
  EXPECT_EQ(now.find("## Save 0\n"), std::string::npos);
  EXPECT_NE(now.find("## Pending Commune (written "), std::string::npos);
  EXPECT_FALSE(fs::exists(drop("commune")));
}

TEST_F(ContextStore, AmendmentAppendsAfterTheTrimmedText) {
  write_text_file(tracked() / "tosk.md", "# baseline context\nprior state\n\n\n");
  write_text_file(home_.path() / "veskery" / "tosk" / "info.json", "{}");
  const auto outcome = amend_signoff_result("tosk", "  post-signoff note \n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->amended);
  const std::string text = read_text_file(tracked() / "tosk.md");
  EXPECT_TRUE(text.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with(")\npost-signoff note\n"));
  EXPECT_GT(std::stoll(read_text_file(home_.path() / "veskery" / "tosk" / ".last-commune-epoch")), 0);
}

TEST_F(ContextStore, AmendmentErrors) {
  write_text_file(home_.path() / "veskery" / "tosk" / "info.json", "{}");
  const auto missing = amend_signoff_result("tosk", "note");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("NO-CONTEXT:tosk ("));
  EXPECT_NE(missing.error().message.find("nothing to amend"), std::string::npos);

  write_text_file(tracked() / "tosk.md", "kept\n");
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
  const auto save = text.find("## Status\nrunning\n\n## Context Save (");
  const auto note = text.find(")\nwrote the parser\n\n## Pulse Log (gen1)\npulse\n");
  EXPECT_NE(save, std::string::npos) << text;
  EXPECT_NE(note, std::string::npos) << text;

  ASSERT_TRUE(context_save_result("fresh", "first"));
  EXPECT_TRUE(read_text_file(tracked() / "fresh.md").starts_with("\n## Context Save ("));
  EXPECT_FALSE(context_save_result("fresh", "  \n"));
}

TEST_F(ContextStore, ClearRemovesTheStoreFilesOfThatIdOnly) {
  write_text_file(tracked() / "tosk.md", "c");
  write_text_file(tracked() / "tosk-memformat.xml", "m");
  write_text_file(home_.path() / "status" / "tosk.json", "{}");
  write_text_file(tracked() / "other.md", "o");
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
