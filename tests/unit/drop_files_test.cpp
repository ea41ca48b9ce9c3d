/*
 * Tests drop files: per-Self notes under a project's .claude directory, located by drop_file_path,
 * read by read_drop_file and listed by scan_drop_files. Reading and scanning accept only regular
 * files whose content passes the check, so links and FIFOs are skipped without blocking.
 * project_dir_of finds a Self's project from its recorded cwd. is_own_drop_path accepts a path
 * only when it is that Self's own drop file of the given kind in that project.
 */
#include "road/drop_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "road/poll.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::drop_files {
namespace {

using test::write_text_file;

TEST(DropFiles, ALinkIsNeitherReadNorAnnounced) {
  test::TempDir project;
  // The link points at a key-like file, so a read that followed links would hand back that file's
  // content.
  const fs::path secret = project.path() / "id_ed25519";
  write_text_file(secret, "PRIVATE KEY\n");
  const fs::path drop = drop_file_path(project.path(), "tosk", "commune");
  fs::create_directories(drop.parent_path());
  fs::create_symlink(secret, drop);
  // Neither the read nor the regular-file check follows the link, and the scan reports nothing.
  EXPECT_FALSE(read_drop_file(drop));
  EXPECT_FALSE(is_regular_drop(drop));
  EXPECT_TRUE(drop_files::scan_drop_files(project.path(), "tosk").empty());

  fs::remove(drop);
  // A FIFO in the drop file's place is refused too.
  ASSERT_EQ(::mkfifo(drop.c_str(), 0600), 0);
  EXPECT_FALSE(read_drop_file(drop));  // returns at once: no writer is waited for
  EXPECT_TRUE(drop_files::scan_drop_files(project.path(), "tosk").empty());

  fs::remove(drop);
  write_text_file(drop, "note\n");
  const auto content = read_drop_file(drop);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text, "note\n");
  // A readable drop yields its text and a positive mtime in seconds.
  EXPECT_GT(content->mtime_secs, 0);
  ASSERT_EQ(drop_files::scan_drop_files(project.path(), "tosk").size(), 1u);

  // Rewriting the same regular file with these two bytes makes it unreadable again, so the content
  // is checked as well as the file type.
  write_text_file(drop, std::string("\xff\xfe", 2));
  EXPECT_FALSE(read_drop_file(drop));
}

TEST(DropFiles, TheProjectOfASelfPerchIsItsRecordedDirectory) {
  test::ScopedHome home;
  test::write_perch(home.path(), "tosk",
                    test::record_json("tosk", "\"BUSY\"", "s", "live", ",\"cwd\":\"/work/project\""));
  // The recorded cwd is returned as it stands. Unknown ids and ids containing .. fall back to the
  // current directory.
  EXPECT_EQ(project_dir_of("tosk"), fs::path("/work/project"));
  EXPECT_EQ(project_dir_of("nobody"), fs::current_path());
  EXPECT_EQ(project_dir_of("../x"), fs::current_path());
}

// A file_drop names Self's own drop file, in Self's recorded project, and no
// other: not a look-alike in another `.claude` directory, not another kind's
// or another Self's name, not a path that reaches it by "..".
TEST(DropFiles, OnlySelfsOwnDropPathIsSelfs) {
  test::ScopedHome home;
  test::TempDir project;
  test::TempDir elsewhere;
  test::write_perch(home.path(), "tosk",
                    test::record_json("tosk", "\"BUSY\"", "s", "live", ",\"cwd\":\"" + project.path().string() + "\""));
  // Self's own drop path in its canonical form, the form the scan reports.
  const fs::path own = fs::canonical(project.path()) / ".claude" / "tosk-commune.md";
  write_text_file(own, "note");
  struct Case {
    const char* name;
    fs::path path;
    std::string kind;
    bool own;
  };
  const Case cases[] = {
      {"Self's own commune drop", own, "commune", true},
      {"the same name in another project", elsewhere.path() / ".claude" / "tosk-commune.md", "commune", false},
      {"the same name in the home", home.path() / ".claude" / "tosk-commune.md", "commune", false},
      {"another kind's name", own.parent_path() / "tosk-signoff.md", "commune", false},
      {"another Self's name", own.parent_path() / "other-commune.md", "commune", false},
      {"through ..", own.parent_path() / ".." / ".claude" / "tosk-commune.md", "commune", false},
      {"relative", fs::path(".claude") / "tosk-commune.md", "commune", false},
  };
  // Each look-alike differs from the real path in one respect: directory, kind, Self, a .. step,
  // or being relative.
  for (const auto& c : cases) EXPECT_EQ(is_own_drop_path(c.path, "tosk", c.kind), c.own) << c.name;
  EXPECT_TRUE(is_own_drop_path(own.parent_path() / "tosk-signoff.md", "tosk", "signoff"));
  // A Self id that itself contains .. is refused, even for the real path.
  EXPECT_FALSE(is_own_drop_path(own, "../tosk", "commune"));
  ASSERT_EQ(scan_drop_files(project.path(), "tosk").size(), 1u);
  // project.path() may differ from its canonical form, yet the scan reports the canonical path.
  EXPECT_EQ(scan_drop_files(project.path(), "tosk")[0].path, own.string()) << "announced as it is checked";
}

}  // namespace
}  // namespace vesk::drop_files
