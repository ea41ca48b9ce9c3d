/*
 * Checks perch helpers that work inside the home's veskery directory. They recognise worker perch
 * ids, derive repository names from git remotes and the directory layout, list readable perch
 * records, judge whether a perch is online, keep a project_history array in each perch's
 * info.json, and write a commune cursor file. PerchHome gives each test an empty home. GitRepo
 * adds a repository made with the git command-line tool, whose origin the tests change or remove.
 * The writes must keep unknown JSON content, leave unchanged files untouched, and reject perch ids
 * that reach outside the veskery directory.
 */
#include "road/veskery_perches.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"

namespace vesk::veskery {
namespace {

using test::read_text_file;
using test::record_json;
using test::ScopedCwd;
using test::TempDir;
using test::write_perch;
using test::write_text_file;

class PerchHome : public testing::Test {
 protected:
  test::ScopedHome home_;
  fs::path vdir() const { return home_.path() / "veskery"; }
};

TEST(WorkerPerch, JudgesTheLastDashW) {
  // Only the last "-w" counts: after it must come one or more digits up to the end, and before it
  // at least one character. So "a-w1-w2" passes, while "a-w1-wx", "-w1" and "foo-W1" fail.
  const std::pair<const char*, bool> cases[] = {
      {"foo-w1", true},   {"bar-w42", true},    {"agent-w0", true},   {"a-w1-w2", true},
      {"mirtel", false},  {"my-widget", false}, {"foo-psyche", false}, {"w1", false},
      {"-w1", false},     {"foo-w", false},     {"foo-W1", false},     {"foo-w1x", false},
      {"a-w1-wx", false}, {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(veskery_perches::is_worker_perch(id), want) << id;
}

TEST(RemoteBasename, TakesTheLastSegmentWithoutOneGitEnding) {
  // The part after the last '/' or ':' is taken and one ".git" ending is removed. If nothing is
  // left (empty text, a trailing slash, only ".git", or a trailing colon), the result is nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"git@github.com:org/repo.git", "repo"},
      {"git@host:repo.git", "repo"},
      {"https://example.com/org/repo", "repo"},
      {"https://example.com/org/repo.git", "repo"},
      {"https://example.com/org/repo.git.git", "repo.git"},
      {"/srv/git/repo.git", "repo"},
      {"plain", "plain"},
      {"", std::nullopt},
      {"https://example.com/org/repo/", std::nullopt},
      {".git", std::nullopt},
      {"host:", std::nullopt},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(veskery_perches::parse_remote_basename(remote), want) << remote;
}

TEST_F(PerchHome, EnumerateListsReadableRecordsOnly) {
  // The boolean passed for beta marks it not ready, yet listing keeps it, and a text pid such as
  // "BUSY" is accepted. Dropped are invalid JSON, a pid of -1, a directory without info.json, a
  // plain file, an id with a colon, a name that is not valid UTF-8, and a symlinked directory.
  write_perch(home_.path(), "alpha", record_json("alpha", "1"));
  write_perch(home_.path(), "beta", record_json("beta", "\"BUSY\""), false);
  write_perch(home_.path(), "bad", "{not valid json");
  write_perch(home_.path(), "wrongtype", record_json("wrongtype", "-1"));
  fs::create_directories(vdir() / "noinfo");
  write_text_file(vdir() / ".registry", "not a directory");
  write_perch(home_.path(), "a:b", record_json("a:b", "1"));
  write_perch(home_.path(), std::string("bad\xFFname"), record_json("x", "1"));
  fs::create_symlink(vdir() / "alpha", vdir() / "linked");

  std::map<std::string, std::string> seen;
  auto perches = veskery_perches::enumerate_perches();
  ASSERT_TRUE(perches);
  for (const auto& [id, rec] : *perches) seen[id] = rec.vesk_id;
  // "linked" holds a record naming "alpha": a copy is never taken for the original.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"alpha", "alpha"}, {"beta", "beta"}}));
}

TEST_F(PerchHome, EnumerateOfAnEmptyHomeIsEmpty) {
  auto perches = veskery_perches::enumerate_perches();
  ASSERT_TRUE(perches);
  EXPECT_TRUE(perches->empty());
}

TEST_F(PerchHome, OnlineNeedsReadyARecordAndALiveOrTextPid) {
  // Online needs a ready, parseable record whose pid is either a number naming a live process
  // (this test's own pid) or text, even text of digits. The numbers 0 and 4294967295 fail. Ids
  // that are empty or contain ".." are refused without touching the file system.
  const std::string self = std::to_string(::getpid());
  write_perch(home_.path(), "me", record_json("me", self));
  write_perch(home_.path(), "gone", record_json("gone", "4294967295"));
  write_perch(home_.path(), "zero", record_json("zero", "0"));
  write_perch(home_.path(), "unready", record_json("unready", self), false);
  write_perch(home_.path(), "busy", record_json("busy", "\"BUSY\""));
  write_perch(home_.path(), "digits", record_json("digits", "\"1234\""));
  write_perch(home_.path(), "broken", "{\"vesk_id\":");
  const std::pair<const char*, bool> cases[] = {
      {"me", true},          {"gone", false},  {"zero", false}, {"unready", false}, {"busy", true},
      {"digits", true},      {"broken", false}, {"nonexistent", false}, {"..", false}, {"../veskery/me", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(veskery_perches::is_perch_online(id), want) << id;
}

// Runs git to its end; its exit code.
int run_git(const std::vector<std::string>& args) { return test::run("git", args, {}).code; }

class GitRepo : public PerchHome {
 protected:
  // <tmp>/checkout: a repository whose origin is an scp-style address.
  void SetUp() override {
    // The nested sub/deeper directories let root lookup be tested from below the repository root.
    repo_ = work_.path() / "checkout";
    fs::create_directories(repo_ / "sub" / "deeper");
    ASSERT_EQ(run_git({"init", "-q", repo_.string()}), 0);
    ASSERT_EQ(run_git({"-C", repo_.string(), "remote", "add", "origin", "git@host:org/repo.git"}), 0);
  }
  TempDir work_;
  fs::path repo_;
};

TEST_F(GitRepo, NamesTheRootFolderAndTheOrigin) {
  // The origin's scp-style address yields "repo". The root is found by walking up from sub/deeper
  // to the directory holding .git, with a trailing separator tolerated.
  EXPECT_EQ(veskery_perches::git_origin_basename(repo_), "repo");
  EXPECT_EQ(veskery_perches::find_repo_root_name(repo_ / "sub" / "deeper"), "checkout");
  EXPECT_EQ(veskery_perches::find_repo_root_name(repo_ / "sub" / "deeper" / ""), "checkout");
  {
    ScopedCwd cwd(repo_ / "sub");
    // From a working directory inside the repository, the names are the root folder's name, then
    // the origin basename.
    EXPECT_EQ(veskery_perches::derive_current_repo_names(), (std::vector<std::string>{"checkout", "repo"}));
  }
  ASSERT_EQ(run_git({"-C", repo_.string(), "remote", "set-url", "origin", "https://h/org/checkout.git"}), 0);
  ScopedCwd cwd(repo_);
  // When the origin basename equals the folder name, it appears only once.
  EXPECT_EQ(veskery_perches::derive_current_repo_names(), (std::vector<std::string>{"checkout"}));
}

TEST_F(GitRepo, NoOriginOrNoRepositoryGivesNoRemoteName) {
  ASSERT_EQ(run_git({"-C", repo_.string(), "remote", "remove", "origin"}), 0);
  // With origin removed there is no remote name, and the derived names fall back to the folder
  // alone.
  EXPECT_EQ(veskery_perches::git_origin_basename(repo_), std::nullopt);
  {
    ScopedCwd cwd(repo_);
    EXPECT_EQ(veskery_perches::derive_current_repo_names(), (std::vector<std::string>{"checkout"}));
  }
  // A directory whose name looks like an option is still only a directory.
  const fs::path odd = work_.path() / "--version";
  fs::create_directories(odd);
  // A directory named "--version" must give nullopt rather than being read by git as an option.
  EXPECT_EQ(veskery_perches::git_origin_basename(odd), std::nullopt);
}

TEST_F(GitRepo, GitFileMarksAWorktreeRoot) {
  const fs::path wt = work_.path() / "linked-tree";
  // A .git file, as a linked worktree has, marks the root just as a .git directory does, and its
  // gitdir target need not exist.
  write_text_file(wt / ".git", "gitdir: /nowhere\n");
  fs::create_directories(wt / "src");
  EXPECT_EQ(veskery_perches::find_repo_root_name(wt / "src"), "linked-tree");
}

TEST_F(PerchHome, OutsideARepositoryTheDirectoryNameIsTheName) {
  TempDir work;
  const fs::path dir = work.path() / "phase32_derive_test_dir";
  fs::create_directories(dir);
  // Outside any repository there is no root name, and the derived names are just the current
  // directory's own name.
  EXPECT_EQ(veskery_perches::find_repo_root_name(dir), std::nullopt);
  ScopedCwd cwd(dir);
  EXPECT_EQ(veskery_perches::derive_current_repo_names(), (std::vector<std::string>{"phase32_derive_test_dir"}));
}

TEST_F(PerchHome, AppendAddsNewNamesInOrderAndNothingElse) {
  struct Case {
    std::vector<std::vector<std::string>> appends;
    std::vector<std::string> history;
  };
  const std::vector<Case> cases = {
      {{{"foo"}}, {"foo"}},
      {{{"foo", "bar"}, {"bar", "baz"}}, {"foo", "bar", "baz"}},
      {{{"x", "x", "y"}}, {"x", "y"}},
      {{{"Foo"}, {"foo"}}, {"Foo", "foo"}},
      {{{"foo", "bar"}, {"foo"}}, {"bar", "foo"}},  // a name seen again takes the newest place
  };
  // Each case rewrites the perch first, so its history starts empty. Names are added in order,
  // with duplicates dropped within and across calls, and matching is case-sensitive. A name
  // appended again moves to the end: foo,bar then foo gives bar,foo.
  for (const auto& c : cases) {
    write_perch(home_.path(), "ph", record_json("ph", "1"));
    for (const auto& names : c.appends) veskery_perches::append_project_history("ph", names);
    for (const auto& name : c.history) EXPECT_TRUE(veskery_perches::perch_has_repo_history("ph", name)) << name;
    std::string want = "[";
    // Builds the expected JSON array: the comma is left out only before the first name, while want
    // is still just "[".
    for (const auto& n : c.history) want += (want.size() > 1 ? ",\"" : "\"") + n + "\"";
    want += "]";
    EXPECT_EQ(read_text_file(vdir() / "ph" / "info.json"),
              record_json("ph", "1", "sid", "listener", ",\"project_history\":" + want));
  }
}

TEST_F(PerchHome, AppendKeepsUnknownKeysTextPidsAndOddEntries) {
  const std::string original =
      R"({"vesk_id":"ph","extra":{"k":[1,2]},"pid":"BUSY","project_history":[3,"foo"],"tail":true})";
  write_perch(home_.path(), "ph", original);
  // Unknown keys, nesting, key order and a text pid survive. The number 3 in the history is not
  // the name "3", so "3" is appended after it.
  veskery_perches::append_project_history("ph", {"foo", "3"});
  EXPECT_EQ(read_text_file(vdir() / "ph" / "info.json"),
            R"({"vesk_id":"ph","extra":{"k":[1,2]},"pid":"BUSY","project_history":[3,"foo","3"],"tail":true})");

  write_perch(home_.path(), "nonarray", R"({"project_history":"foo","b":1})");
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("nonarray", "foo"));
  // A history that is not an array counts as empty and is replaced where it stands, keeping the
  // other keys' order.
  veskery_perches::append_project_history("nonarray", {"foo"});
  EXPECT_EQ(read_text_file(vdir() / "nonarray" / "info.json"), R"({"project_history":["foo"],"b":1})");
}

TEST_F(PerchHome, AppendThatChangesNothingLeavesTheFileAlone) {
  const std::string spaced = "{ \"vesk_id\": \"ph\",\n  \"project_history\": [\"foo\"] }\n";
  write_perch(home_.path(), "ph", spaced);
  const fs::path info = vdir() / "ph" / "info.json";
  struct stat before {};
  ASSERT_EQ(::stat(info.c_str(), &before), 0);
  // A name already present, or an empty list, changes nothing, so the original spacing stays.
  veskery_perches::append_project_history("ph", {"foo"});
  veskery_perches::append_project_history("ph", {});
  EXPECT_EQ(read_text_file(info), spaced);

  // A change replaces the file by a rename: a reader sees the old or the new
  // record, never a half-written one.
  veskery_perches::append_project_history("ph", {"bar"});
  struct stat after {};
  ASSERT_EQ(::stat(info.c_str(), &after), 0);
  // A real change gives a new inode and rewrites the record in compact JSON.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text_file(info), R"({"vesk_id":"ph","project_history":["foo","bar"]})");

  write_perch(home_.path(), "arr", "[1]");
  // A record that is not a JSON object is left as it was.
  veskery_perches::append_project_history("arr", {"foo"});
  EXPECT_EQ(read_text_file(vdir() / "arr" / "info.json"), "[1]");
}

TEST_F(PerchHome, AppendToAMissingOrUnsafePerchCreatesNothing) {
  // A missing perch gets no directory, and "../outside" is refused, so the file outside the
  // veskery directory keeps its text.
  veskery_perches::append_project_history("nobody", {"foo"});
  EXPECT_FALSE(fs::exists(vdir() / "nobody"));
  // "../outside" would name <home>/outside/info.json.
  write_text_file(home_.path() / "outside" / "info.json", R"({"vesk_id":"x"})");
  veskery_perches::append_project_history("../outside", {"foo"});
  EXPECT_EQ(read_text_file(home_.path() / "outside" / "info.json"), R"({"vesk_id":"x"})");
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("../outside", "x"));
}

TEST_F(PerchHome, MatchingIsExactAndAnyStopsAtTheFirstHit) {
  write_perch(home_.path(), "ph_pos", record_json("ph_pos", "1", "s", "live",
                                                  R"(,"project_history":["repo_a","repo_b",7])"));
  // Only string entries are compared, exactly and case-sensitively, so the number 7 never matches
  // "7". The "any" form is true when one name matches and false for an empty list.
  EXPECT_TRUE(veskery_perches::perch_has_repo_history("ph_pos", "repo_a"));
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("ph_pos", "REPO_A"));
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("ph_pos", "7"));
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("ph_pos", "some_other_repo"));
  EXPECT_FALSE(veskery_perches::perch_has_repo_history("nonexistent_perch", "anything"));
  EXPECT_TRUE(veskery_perches::perch_has_any_repo_history("ph_pos", {"miss", "repo_b"}));
  EXPECT_FALSE(veskery_perches::perch_has_any_repo_history("ph_pos", {"miss", "also_miss"}));
  EXPECT_FALSE(veskery_perches::perch_has_any_repo_history("ph_pos", {}));
}

TEST_F(PerchHome, CommuneCursorHoldsBareDecimalText) {
  fs::create_directories(vdir() / "testagent");
  // The cursor holds bare decimal text, negatives included. A bump writes the current epoch
  // seconds, checked within a 2-second margin.
  veskery_perches::write_last_commune_epoch("testagent", 1713600000);
  EXPECT_EQ(read_text_file(vdir() / "testagent" / ".last-commune-epoch"), "1713600000");
  veskery_perches::write_last_commune_epoch("testagent", -5);
  EXPECT_EQ(read_text_file(vdir() / "testagent" / ".last-commune-epoch"), "-5");
  veskery_perches::bump_last_commune_epoch("testagent");
  const auto text = read_text_file(vdir() / "testagent" / ".last-commune-epoch");
  EXPECT_NEAR(static_cast<double>(std::stoll(text)), static_cast<double>(now_epoch_secs()), 2.0);

  // Neither call creates a missing perch directory, and the id ".." is refused, so no cursor file
  // lands in the home itself.
  veskery_perches::bump_last_commune_epoch("ghost");
  EXPECT_FALSE(fs::exists(vdir() / "ghost"));
  veskery_perches::write_last_commune_epoch("..", 1);
  EXPECT_FALSE(fs::exists(home_.path() / ".last-commune-epoch"));
}

}  // namespace
}  // namespace vesk::veskery
