// The session lookup for ids that may be stale: it never takes the
// parent-process match and never rewrites a record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "road/hook_output.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::hook_output {
namespace {

TEST(HookLookupNoPatch, FindsOnlyTheRecordedSessionAndChangesNothing) {
  test::ScopedHome home;
  const uint32_t claude = *process::get_parent_pid();
  const std::string owned =
      test::record_json("owned", "\"BUSY\"", "old", "listener",
                        ",\"parent_pid\":" + std::to_string(claude) + ",\"parent_start_time\":" +
                            std::to_string(process::start_time(claude).value_or(0)));
  test::write_perch(home.path(), "owned", owned);
  test::write_perch(home.path(), "other", test::record_json("other", "\"BUSY\"", "sess-x"));
  EXPECT_EQ(lookup_perch_by_session("sess-x"), "other");
  EXPECT_EQ(lookup_perch_by_session("sess-x"), "other");  // from the cache now
  EXPECT_FALSE(lookup_perch_by_session("stale"));
  EXPECT_EQ(test::read_text_file(home.path() / "veskery" / "owned" / "info.json"), owned);
  // The patching lookup, for contrast, takes the parent match.
  EXPECT_EQ(find_perch_by_session("stale"), "owned");
}

TEST(HookLookupNoPatch, PatchLeavesARecordAlreadyOnTheSessionUnwritten) {
  test::ScopedHome home;
  const auto dir = test::write_perch(home.path(), "p", test::record_json("p", "1", "sess"));
  // A rewrite replaces the file through a rename: a new inode.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "info.json").c_str(), &before), 0);
  patch_session_id("p", "sess");
  struct stat after {};
  ASSERT_EQ(::stat((dir / "info.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  patch_session_id("p", "new");
  EXPECT_NE(test::read_text_file(dir / "info.json").find("\"session_id\":\"new\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::hook_output
