/*
 * Tests fork_files_only, which copies one id's stored context and memory files to a new id. The
 * Fork fixture gives a scoped home and a failure helper that returns a fork's error message, or
 * "<ok>" on success, so a table of id pairs can be matched against expected message prefixes. The
 * second test checks that both files are copied unchanged, and that a source with no memory file
 * forks without one.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "live/context.hpp"
#include "support/files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::live::fork {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

class Fork : public ::testing::Test {
 protected:
  fs::path tracked() const { return home_.path() / "psyches" / "tracked"; }
  // Each call runs a real fork attempt, so a call that succeeds writes files.
  std::string failure(std::string_view src, std::string_view new_id) {
    auto forked = fork_files_only(src, new_id);
    return forked ? std::string("<ok>") : forked.error().message;
  }
  test::ScopedHome home_;
};

TEST_F(Fork, FailuresComeInTheirOrder) {
  write_text_file(tracked() / "tosk.md", "ctx\n");
  write_text_file(home_.path() / "veskery" / "taken" / "info.json", "{}");
  write_text_file(tracked() / "former.md", "someone's memory\n");
  // The mixed cases fix the order of the checks. Equal ids fail first; ("../a", "../b") names the
  // source, so the source is checked before the new id; ("ghost", "taken") reports the collision,
  // so the target is checked before the source's context. A perch is an info.json under veskery;
  // stored state is a tracked .md.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"tosk", "tosk"}, "INVALID_FORK:tosk src and new_id must differ"},
      {{"ghost", "tosk-2"}, "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \u2014 nothing to fork)"},
      {{"tosk", "../escape"}, "INVALID_NEW_ID:../escape ("},
      {{"tosk", "-x"}, "INVALID_NEW_ID:-x ("},
      {{"../etc/passwd", "tosk-2"}, "INVALID_SRC:../etc/passwd ("},
      {{"../a", "../b"}, "INVALID_SRC:"},
      {{"tosk", "taken"}, "COLLISION:taken already has a perch"},
      {{"ghost", "taken"}, "COLLISION:taken"},
      {{"tosk", "former"}, "COLLISION:former already has stored Psyche state"},
  };
  for (const auto& [ids, want] : cases) {
    EXPECT_TRUE(failure(ids.first, ids.second).starts_with(want)) << failure(ids.first, ids.second);
  }
  // The rejected forks leave the existing file untouched, and nothing is written for the escaping
  // id.
  EXPECT_EQ(read_text_file(tracked() / "former.md"), "someone's memory\n");
  EXPECT_FALSE(fs::exists(tracked() / "escape.md"));
}

TEST_F(Fork, CopiesContextAndMemoryByteForByte) {
  write_text_file(tracked() / "tosk.md", "ctx body\n");
  write_text_file(tracked() / "tosk-memformat.xml", "<memformat>x</memformat>");
  ASSERT_TRUE(fork_files_only("tosk", "tosk-2"));
  EXPECT_EQ(read_text_file(tracked() / "tosk-2.md"), "ctx body\n");
  EXPECT_EQ(read_text_file(tracked() / "tosk-2-memformat.xml"), "<memformat>x</memformat>");

  write_text_file(tracked() / "solo.md", "only ctx\n");
  ASSERT_TRUE(fork_files_only("solo", "solo-2"));
  EXPECT_TRUE(fs::exists(tracked() / "solo-2.md"));
  // A source with only a context forks without creating a memory file.
  EXPECT_FALSE(fs::exists(tracked() / "solo-2-memformat.xml"));
}

}  // namespace
}  // namespace vesk::live::fork
