/*
 * Tests the Git history kept in the psyche store. Each context save or clear commits the id's
 * files to a repository inside the store, with subjects of the form "<id> g<generation> #<n>", and
 * a tag marks the first commit of each generation. The History fixture gives a scoped home, an
 * empty project as the working directory and a scoped Git identity. git_out builds its commands
 * with git_command and reads their output. Other tests check that the caller's GIT_* variables,
 * configuration, hooks and signing don't reach the store's commits, that a missing git is reported
 * through the psyche's spool, and that the status file is parsed strictly.
 */
#include "live/context_history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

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

using test::read_text_file;
using test::write_text_file;

std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  auto out = subprocess::run_captured(live::context_history::git_command(std::move(args), dir));
  // A placeholder instead of empty output, so a git that cannot start fails the comparison visibly
  // instead of matching "".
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
  // git log lists the newest commit first.
  EXPECT_EQ(git_out(store(), {"log", "--format=%s"}), "t g1 #2\nt g1 #1\n");
  EXPECT_EQ(git_out(store(), {"tag", "-l"}), "t-gen-1\n");
  // The tag stays on the generation's first commit.
  EXPECT_EQ(git_out(store(), {"rev-list", "-n1", "t-gen-1"}), git_out(store(), {"rev-parse", "HEAD~1"}));

  // Writing generation 7 to the status file makes the next save start again at #1 and add a new
  // tag; the generations in between get no tag.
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
  // Only t's files that exist are added; other.md belongs to another id.
  EXPECT_EQ(git_out(store(), {"ls-files"}), "t-memformat.xml\nt.log\nt.md\n");
  ASSERT_TRUE(live::context::clear_psyche_result("t"));
  // A clear commits as the next save of the same generation and removes t's context and memory
  // from the index, leaving t.log.
  EXPECT_EQ(git_out(store(), {"log", "-1", "--format=%s"}), "t g1 #2\n");
  EXPECT_EQ(git_out(store(), {"ls-files"}), "t.log\n");
}

TEST_F(History, RepositoryVariablesOfTheCallerAreIgnored) {
  test::TempDir other;
  ASSERT_EQ(git_out(other.path(), {"init", "--quiet"}), "");
  test::ScopedEnv env;
  // GIT_DIR and GIT_WORK_TREE point at another repository; the commit must still go to the store's
  // own .git, and that repository must stay without commits.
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
  // With git unreachable, a save still succeeds.
  ASSERT_TRUE(live::context::context_save_result("t", "one"));  // no perch: nothing is said
  EXPECT_FALSE(fs::exists(veskery::spool_file_in(veskery::perch_dir("t"))));

  // The ready file for t is what makes the warning go out, sent from t-psyche.
  write_text_file(veskery::ready_file("t"), "");
  ASSERT_TRUE(live::context::context_save_result("t", "two"));
  auto rows = spool::peek_all("t", veskery::veskery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "t-psyche");
  EXPECT_EQ((*rows)[0].body, live::context_history::NO_GIT_WARNING);
  EXPECT_FALSE(fs::exists(store() / ".git"));

  // To its callers, a commit that could not run is no recorded version.
  const auto commit = commit_psyche_history(store(), "t");
  ASSERT_FALSE(commit);
  // The error kind expected is NotFound.
  EXPECT_EQ(commit.error().kind, ErrorKind::NotFound) << commit.error().message;
}

// A trim first records the file as it stands, sections never committed
// included (written by an earlier version, or while git was missing), so
// that the note's word is true.
TEST_F(History, ATrimRecordsTheFileAsItStandsBeforeLeavingSectionsOut) {
  ASSERT_TRUE(live::context::context_save_result("t", "committed"));
  // Sections written straight into the file below never reach a commit until the trim records the
  // file first; that is why HEAD~1 still holds them and HEAD is the trimmed file.
  std::string old = read_text_file(store() / "t.md");
  for (int i = 0; old.size() < live::context::MAX_CONTEXT_BYTES - 1000; ++i) {
    old += "## Never committed " + std::to_string(i) + "\n" + std::string(100000, 'u') + "\n";
  }
  write_text_file(store() / "t.md", old);
  ASSERT_TRUE(live::context::context_save_result("t", std::string(300000, 'n')));
  const std::string now = read_text_file(store() / "t.md");
  EXPECT_EQ(now.find("## Never committed 0\n"), std::string::npos);
  EXPECT_NE(now.find("the store's Git history holds them"), std::string::npos);
  const std::string before = git_out(store(), {"show", "HEAD~1:t.md"});
  EXPECT_NE(before.find("## Never committed 0\n"), std::string::npos) << before.substr(0, 200);
  EXPECT_EQ(git_out(store(), {"show", "HEAD:t.md"}), now);
  // With git present, no trimmed file is written beside the context; the note points to the Git
  // history instead.
  for (const auto& entry : fs::directory_iterator(store())) {
    EXPECT_EQ(entry.path().filename().native().find(".trimmed-"), std::string::npos) << entry.path();
  }
}

// Nothing of the user's Git setup reaches the store: a global pre-commit
// hook that sleeps, a hook planted in the store itself, an fsmonitor handed
// down in GIT_CONFIG_*, signing; and with no identity at all a save still
// commits, under the store's own.
TEST_F(History, TheUsersGitSetupNeitherRunsNorStallsASave) {
  test::TempDir user;
  const fs::path ran = user.path() / "ran";
  // Each script logs its own path to ran and sleeps 30 seconds, so running any of them would leave
  // ran behind or push the test past 20 seconds.
  const std::string sleeper = "#!/bin/sh\necho \"$0\" >> " + ran.string() + "\nsleep 30\n";
  write_text_file(user.path() / "hooks" / "pre-commit", sleeper, true);
  write_text_file(user.path() / "fsmonitor", sleeper, true);
  write_text_file(user.path() / ".gitconfig", "[core]\n\thooksPath = " + (user.path() / "hooks").string() +
                                                  "\n[commit]\n\tgpgSign = true\n");
  test::ScopedEnv env;
  // HOME points at the user's config, and other config locations are cleared so that this is the
  // file git would read.
  env.set("HOME", user.path().string()).unset("XDG_CONFIG_HOME").unset("GIT_CONFIG_GLOBAL").unset("GIT_CONFIG_NOSYSTEM");
  for (const char* var : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"}) {
    env.unset(var);
  }
  // Hands core.fsmonitor down through the environment-based config variables.
  env.set("GIT_CONFIG_COUNT", "1").set("GIT_CONFIG_KEY_0", "core.fsmonitor")
      .set("GIT_CONFIG_VALUE_0", (user.path() / "fsmonitor").string());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(live::context::context_save_result("t", "one"));
  // A hook planted inside the store's own .git must be ignored as well.
  write_text_file(store() / ".git" / "hooks" / "pre-commit", sleeper, true);
  ASSERT_TRUE(live::context::context_save_result("t", "two"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(ran)) << test::read_text_file(ran);
  // With no identity in the environment, both commits carry the store's own author and committer.
  EXPECT_EQ(git_out(store(), {"log", "--format=%an <%ae> %cn|%s"}),
            "vesk <vesk@localhost> vesk|t g1 #2\nvesk <vesk@localhost> vesk|t g1 #1\n");
}

// A commit that fails is the save's failure, and a `.git` that is not the
// store's own directory is never committed into.
TEST_F(History, AFailedCommitOrAForeignGitIsReported) {
  ASSERT_TRUE(live::context::context_save_result("t", "one"));
  // A stale index.lock makes git add fail; the save reports this, and its message says the context
  // file was already written.
  write_text_file(store() / ".git" / "index.lock", "");
  auto locked = live::context::context_save_result("t", "two");
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find("git add failed"), std::string::npos) << locked.error().message;
  EXPECT_NE(locked.error().message.find("the context file itself was written"), std::string::npos);
  fs::remove(store() / ".git" / "index.lock");

  test::TempDir other;
  ASSERT_EQ(git_out(other.path(), {"init", "--quiet"}), "");
  // Moving the store's .git aside lets each case plant a replacement that leads to the other
  // repository. Both must be refused, with no commit landing there.
  fs::rename(store() / ".git", store() / "own-git");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(other.path() / ".git", store() / ".git"); }},
      {"a file that points elsewhere", [&] { write_text_file(store() / ".git", "gitdir: " + (other.path() / ".git").string() + "\n"); }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto refused = live::context::context_save_result("t", c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message.find("is not a directory of the store"), std::string::npos) << c.name;
    EXPECT_EQ(git_out(other.path(), {"log", "--oneline"}), "") << c.name;
    fs::remove(store() / ".git");
  }
}

TEST(PsycheStatusFile, ParsesStrictly) {
  // The parser needs all three fields. It rejects duplicate top-level keys, a negative generation,
  // a generation of 2^32, and a generation given as a string. It does not look inside extra
  // values, so duplicate keys nested in one pass.
  const std::pair<const char*, bool> cases[] = {
      {R"({"generation":3,"session_name":"t-psyche-3-14-30","last_started":"x"})", true},
      {R"({"generation":3,"session_name":"n","last_started":"x","extra":[1]})", true},
      {R"({"generation":3,"session_name":"n"})", false},
      {R"({"generation":3,"generation":4,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":3,"session_name":"n","last_started":"x","extra":1,"extra":2})", false},
      {R"({"generation":3,"session_name":"n","last_started":"x","extra":{"a":1,"a":2}})", true},
      {R"({"generation":-1,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":4294967296,"session_name":"n","last_started":"x"})", false},
      {R"({"generation":"3","session_name":"n","last_started":"x"})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(live::context_history::parse_psyche_status(text).has_value(), ok) << text;
  const PsycheStatus status{5, "t-psyche-5-09-05", "2026-05-15T08:00:00Z"};
  // Rendering a status and then parsing it gives back an equal status.
  EXPECT_EQ(live::context_history::parse_psyche_status(live::context_history::render_psyche_status(status)), status);
}

}  // namespace
}  // namespace vesk::live::context_history
