#include "live/context_history.hpp"

#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "live/context.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/git_identity.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::live::context_history {
namespace {

using test::write_text_file;

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  auto out = subprocess::run_captured(live::context_history::git_command(std::move(args), dir));
  return out ? out->stdout : std::string("<git did not start>");
}

class History : public ::testing::Test {
 protected:
  History() : cwd_(project_.path()) {}
  fs::path store() const { return veskery::psyche_dir(); }

  test::ScopedHome home_;
  test::TempDir project_;
  test::ScopedCwd cwd_;
  test::ScopedGitIdentity identity_;
};

TEST_F(History, SavesAreNumberedWithinAGenerationAndTaggedOnce) {
  ASSERT_TRUE(live::context::context_save_result("t", "one"));
  ASSERT_TRUE(live::context::context_save_result("t", "two"));
  EXPECT_EQ(git_out(store(), {"log", "--format=%s"}), "t g1 #2\nt g1 #1\n");
  EXPECT_EQ(git_out(store(), {"tag", "-l"}), "t-gen-1\n");
  // The tag stays on the generation's first commit.
  EXPECT_EQ(git_out(store(), {"rev-list", "-n1", "t-gen-1"}), git_out(store(), {"rev-parse", "HEAD~1"}));

  ASSERT_TRUE(live::context_history::write_psyche_status("t", live::context_history::PsycheStatus{7, "t-psyche-7-14-30", "2026-05-15T08:00:00Z"}));
  ASSERT_TRUE(live::context::context_save_result("t", "three"));
  EXPECT_EQ(git_out(store(), {"log", "-1", "--format=%s"}), "t g7 #1\n");
  EXPECT_EQ(git_out(store(), {"tag", "-l"}), "t-gen-1\nt-gen-7\n");
}

TEST_F(History, OnlyExistingFilesAreAddedAndRemovalsAreRecorded) {
  write_text_file(store() / "t-memformat.xml", "<m/>");
  write_text_file(store() / "t.log", "log");
  write_text_file(store() / "other.md", "not t's");
  ASSERT_TRUE(live::context::context_save_result("t", "one"));
  EXPECT_EQ(git_out(store(), {"ls-files"}), "t-memformat.xml\nt.log\nt.md\n");
  ASSERT_TRUE(live::context::clear_psyche_result("t"));
  EXPECT_EQ(git_out(store(), {"log", "-1", "--format=%s"}), "t g1 #2\n");
  EXPECT_EQ(git_out(store(), {"ls-files"}), "t.log\n");
}

TEST_F(History, RepositoryVariablesOfTheCallerAreIgnored) {
  test::TempDir other;
  ASSERT_EQ(git_out(other.path(), {"init", "--quiet"}), "");
  test::ScopedEnv env;
  env.set("GIT_DIR", (other.path() / ".git").string()).set("GIT_WORK_TREE", other.path().string());
  ASSERT_TRUE(live::context::context_save_result("t", "one"));
  EXPECT_TRUE(fs::is_directory(store() / ".git"));
  env.unset("GIT_DIR").unset("GIT_WORK_TREE");
  EXPECT_EQ(git_out(other.path(), {"log", "--oneline"}), "");
  EXPECT_EQ(git_out(store(), {"log", "--format=%s"}), "t g1 #1\n");
}

TEST_F(History, GitMissingWarnsSelfFromItsPsycheOnlyWhileSelfIsUp) {
  test::ScopedEnv env;
  env.set("PATH", (project_.path() / "no-bin").string());
  ASSERT_TRUE(live::context::context_save_result("t", "one"));  // no perch: nothing is said
  EXPECT_FALSE(fs::exists(veskery::spool_file_in(veskery::perch_dir("t"))));

  write_text_file(veskery::ready_file("t"), "");
  ASSERT_TRUE(live::context::context_save_result("t", "two"));
  auto rows = spool::peek_all("t", veskery::veskery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "t-psyche");
  EXPECT_EQ((*rows)[0].body, live::context_history::NO_GIT_WARNING);
  EXPECT_FALSE(fs::exists(store() / ".git"));
}

TEST(PsycheStatusFile, ParsesStrictly) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"generation":3,"session_name":"t-psyche-3-14-30","last_started":"x"})", true},
      {R"({"generation":3,"session_name":"n","last_started":"x","extra":[1]})", true},
      {R"({"generation":3,"session_name":"n"})", false},
      {R"({"generation":3,"generation":4,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":-1,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":4294967296,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":"3","session_name":"n","last_started":"x"})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(live::context_history::parse_psyche_status(text).has_value(), ok) << text;
  const PsycheStatus status{5, "t-psyche-5-09-05", "2026-05-15T08:00:00Z"};
  EXPECT_EQ(live::context_history::parse_psyche_status(live::context_history::render_psyche_status(status)), status);
}

}  // namespace
}  // namespace vesk::live::context_history
