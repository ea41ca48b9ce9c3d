// The live commands as the real executable runs them, in a temporary home:
// what they refuse, and the commands that start nothing.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

// Each test gets its own empty home and a separate project directory, so perches, stored contexts
// and dropped commune files from one test never reach another.
class LiveCommands : public ::testing::Test {
 protected:
  // Runs the real executable with the home environment of home_, the given stdin and the project
  // as working directory, and gives up after 20 seconds.
  test::RunResult vesk(const std::vector<std::string>& args, const std::string& input = {}) {
    return test::run_vesk(args, test::home_env(home_.path()), input, std::chrono::seconds(20), project_.path());
  }
  test::TempDir home_;
  test::TempDir project_;
};

// "../x" tries to climb out of the home's directories, and "--" followed by "-x" carries an id
// that begins with a dash past option parsing, so the id check itself has to refuse it.
TEST_F(LiveCommands, EveryCommandRefusesABadIdBeforeItTouchesAnything) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const char* invalid = "invalid agent_id '../x'";
  const char* dash = "must not begin with '-'";
  const std::vector<Case> cases = {
      {{"live", "start", "../x"}, invalid},
      {{"live", "start", "--", "-x"}, dash},
      {{"live", "revive", "../x"}, invalid},
      {{"live", "revive", "--", "-x"}, dash},
      {{"live", "boot-spine", "../x"}, invalid},
      {{"live", "boot-spine", "--", "-x"}, dash},
      {{"live", "fork", "tosk", "../x"}, "INVALID_NEW_ID:../x ("},
      {{"live", "fork", "tosk", "--", "-x"}, "INVALID_NEW_ID:-x ("},
      {{"live", "fork", "../x", "tosk"}, "INVALID_SRC:../x ("},
      {{"live", "stop", "../x"}, invalid},
      {{"live", "commune", "../x"}, invalid},
      {{"live", "context-save", "../x", "note"}, invalid},
      {{"live", "psyche-download", "../x"}, invalid},
      {{"live", "clear-psyche", "../x"}, invalid},
      {{"live", "signoff", "../x"}, invalid},
      {{"live", "amend-signoff", "../x", "note"}, invalid},
      {{"reboot", "../x"}, invalid},
      {{"reboot", "--", "-x"}, dash},
      {{"signoff", "../x"}, invalid},
      {{"stash", "../x"}, invalid},
  };
  // A stored context for tosk makes tosk a real fork source, so in the first two fork cases only
  // the new id can be refused, and in the third only the source.
  write_text_file(home_.path() / "psyches" / "tracked" / "tosk.md", "ctx\n");
  for (const auto& c : cases) {
    // Every case gets the same non-empty stdin, so none of the refusals can come from a missing
    // body.
    const auto r = vesk(c.args, "body");
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.code, 1) << cmd << r.err;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << cmd << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << cmd;
    // "../x" joined under the veskery directory lands on home/x, and joined under psyches/tracked
    // lands on psyches/x.md; neither may exist, and neither may a perch directory for "-x".
    EXPECT_FALSE(fs::exists(home_.path() / "x")) << cmd;
    EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "-x")) << cmd;
    EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "x.md")) << cmd;
  }
  // Checked once after all the cases: no start, revive or reboot left a Psyche perch for "-x".
  EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "-x-psyche"));
}

TEST_F(LiveCommands, CommuneLiveAndSpooled) {
  // tosk's Psyche gets a BUSY perch; the first commune is reported as live, which shows that
  // write_perch also leaves the perch's ready file.
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  auto r = vesk({"live", "commune", "tosk"}, "made progress\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (live)\n");
  // With ready gone the perch still exists, so the next commune is spooled for later instead of
  // refused.
  fs::remove(home_.path() / "veskery" / "tosk-psyche" / "ready");
  r = vesk({"live", "commune", "tosk"}, "more\n");
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (spooled)\n");
  r = vesk({"live", "commune", "nobody"}, "x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "NO_PERCH:nobody-psyche has no perch (start a live session first)\n");
  // A body of only spaces and a newline counts as empty.
  r = vesk({"live", "commune", "tosk"}, "  \n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "COMMUNE: empty commune body\n");
}

TEST_F(LiveCommands, WithoutAnIdTheSessionsLivePerchIsMeant) {
  auto env = test::home_env(home_.path());
  // home_env lists VESK_SESSION_ID among the variables to unset; it is taken off that list so the
  // value set on the next line reaches the child.
  env.unset.erase(std::remove(env.unset.begin(), env.unset.end(), "VESK_SESSION_ID"), env.unset.end());
  env.set.emplace_back("VESK_SESSION_ID", "sess");
  auto r = test::run_vesk({"live", "commune"}, env, "note", std::chrono::seconds(20), project_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "COMMUNE: no live agent belongs to this session; give its id\n");

  // All three perches are BUSY. The listener shares the session "sess" but is not live, and the
  // Psyche belongs to session "p", so only tosk can match; the commune then goes to its Psyche,
  // tosk-psyche.
  test::write_perch(home_.path(), "lst", test::record_json("lst", "\"BUSY\"", "sess", "listener"));
  test::write_perch(home_.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "sess", "live"));
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "p", "psyche"));
  r = test::run_vesk({"live", "commune"}, env, "note", std::chrono::seconds(20), project_.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (live)\n");
}

TEST_F(LiveCommands, ContextRoundTrip) {
  // With nothing stored, the download still exits 0, with an empty stdout and a notice on stderr.
  auto r = vesk({"live", "psyche-download", "tosk"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO-CONTEXT:tosk (no stored context)\n");

  // Words given as arguments are joined by single spaces, so the summary becomes "wrote the
  // parser".
  r = vesk({"live", "context-save", "tosk", "wrote", "the", "parser"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "SAVED:tosk\n");
  // With no summary among the arguments, the summary is read from stdin.
  r = vesk({"live", "context-save", "tosk"}, "from stdin\n");
  EXPECT_EQ(r.code, 0) << r.err;

  // A commune note dropped in the project's .claude directory is folded into the next download
  // under its own heading, and the file is removed.
  write_text_file(project_.path() / ".claude" / "tosk-commune.md", "dropped note\n");
  r = vesk({"live", "psyche-download", "tosk"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("wrote the parser\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from stdin\n"), std::string::npos);
  EXPECT_NE(r.out.find("## Pending Commune (written "), std::string::npos);
  EXPECT_FALSE(fs::exists(project_.path() / ".claude" / "tosk-commune.md"));

  // "--all" between the words is kept as text rather than read as an option; the amendment lands
  // on its own line after a line that closes with ")".
  r = vesk({"live", "amend-signoff", "tosk", "one", "--all", "more"});
  EXPECT_EQ(r.out, "AMENDED:tosk\n") << r.err;
  EXPECT_TRUE(read_text_file(home_.path() / "psyches" / "tracked" / "tosk.md").ends_with(")\none --all more\n"));

  r = vesk({"live", "clear-psyche", "tosk"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "tracked" / "tosk.md"));
  // Once clear-psyche has removed the stored file, there is nothing to amend, so amending fails
  // with exit code 1.
  r = vesk({"live", "amend-signoff", "tosk", "late"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("NO-CONTEXT:tosk (")) << r.err;
}

// A file the hooks and the Psyche read whole: eighteen saves of a megabyte
// once took it past what its readers read, and every save after failed.
TEST_F(LiveCommands, SavesPastTheContextsCapKeepItsNewestSectionsAndTheHistoryTheRest) {
  test::ChildEnv env = test::home_env(home_.path());
  // Saves record the stored file in a git history that the test reads below, so every child gets a
  // fixed identity and no user or system git configuration.
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"GIT_AUTHOR_NAME", "vesk test"},
                                    {"GIT_AUTHOR_EMAIL", "test@vesk.invalid"},
                                    {"GIT_COMMITTER_NAME", "vesk test"},
                                    {"GIT_COMMITTER_EMAIL", "test@vesk.invalid"},
                                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                    {"GIT_CONFIG_NOSYSTEM", "1"}}) {
    env.set.emplace_back(name, value);
  }
  // Each summary starts with "save number n" and keeps growing by one line until it holds at least
  // 1,000,000 bytes.
  const auto save = [&](int n) {
    std::string summary = "save number " + std::to_string(n) + "\n";
    while (summary.size() < 1000 * 1000) summary += "a line of what the Psyche learned in save " + std::to_string(n) + "\n";
    return test::run_vesk({"live", "context-save", "tosk"}, env, summary, std::chrono::seconds(60), project_.path());
  };
  // Eighteen saves of about 1 MB each come to about 18 MB, more than the 16 MiB bound checked
  // below, so some older sections have to be trimmed.
  for (int n = 0; n < 18; ++n) {
    const auto r = save(n);
    ASSERT_EQ(r.code, 0) << "save " << n << ": " << r.err;
  }
  const fs::path tracked = home_.path() / "psyches" / "tracked";
  // 16 × 1024 × 1024 = 16,777,216 bytes.
  EXPECT_LE(fs::file_size(tracked / "tosk.md"), 16u * 1024 * 1024);

  const auto r = test::run_vesk({"live", "psyche-download", "tosk"}, env, {}, std::chrono::seconds(60), project_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("save number 17\n"), std::string::npos);
  EXPECT_NE(r.out.find("## Older Sections Trimmed ("), std::string::npos);
  EXPECT_EQ(r.out.find("save number 0\n"), std::string::npos) << "the oldest went first";

  // The store's history still holds the first save.
  auto first = subprocess::spawn_capture_no_inherit("git", {"-C", tracked.native(), "rev-list", "--reverse", "HEAD"}, {});
  ASSERT_TRUE(first && first->exit_code == 0);
  const std::string oldest = first->stdout.substr(0, first->stdout.find('\n'));
  // "<commit>:tosk.md" shows the file as it stood at that commit, which still holds the section
  // trimmed from the current file.
  auto shown = subprocess::spawn_capture_no_inherit("git", {"-C", tracked.native(), "show", oldest + ":tosk.md"}, {});
  ASSERT_TRUE(shown && shown->exit_code == 0);
  EXPECT_NE(shown->stdout.find("save number 0\n"), std::string::npos);
}

// Self, its Psyche and the user may all save at one moment: each save reads,
// rewrites and records the file while the others wait.
TEST_F(LiveCommands, EightSavesAtOnceAllKeepTheirSectionsInTheFileAndTheHistory) {
  const fs::path tracked = home_.path() / "psyches" / "tracked";
  const test::ChildEnv env = test::home_env(home_.path());
  // Three rounds of eight savers each, with names unique across rounds, so a section lost in a
  // later round cannot be hidden by one kept from an earlier round.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<test::Child>> savers;
    std::vector<std::string> sections;
    for (int n = 0; n < 8; ++n) {
      sections.push_back("section-" + std::to_string(round) + "-" + std::to_string(n));
      // All eight children are created before any of them is waited for, so their saves can
      // overlap.
      savers.push_back(std::make_unique<test::Child>(VESK_BINARY,
                                                     std::vector<std::string>{"live", "context-save", "tosk", sections.back()},
                                                     env, project_.path()));
    }
    for (auto& saver : savers) {
      const auto r = saver->finish(std::chrono::seconds(120));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "SAVED:tosk\n");
    }
    const std::string file = read_text_file(tracked / "tosk.md");
    // The committed HEAD is checked as well as the file, so the last recorded commit must also
    // hold every section written in the round.
    auto head = subprocess::spawn_capture_no_inherit("git", {"-C", tracked.native(), "show", "HEAD:tosk.md"}, {});
    ASSERT_TRUE(head && head->exit_code == 0);
    for (const auto& section : sections) {
      // The surrounding newlines require each section to stand as a whole line.
      EXPECT_NE(file.find("\n" + section + "\n"), std::string::npos) << "round " << round << ": " << section;
      EXPECT_NE(head->stdout.find("\n" + section + "\n"), std::string::npos) << "round " << round << ": " << section;
    }
  }
}

TEST_F(LiveCommands, FreeTextThatIsNotUtf8IsRefusedAndNothingIsKept) {
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  };
  // 0xff can never occur in valid UTF-8. It is given once in an argument and three times on stdin,
  // and each error message starts with its own command's name.
  const Case cases[] = {
      {{"live", "context-save", "tosk", "note", "a\xff"}, "", "CONTEXT-SAVE: the summary is not valid UTF-8\n"},
      {{"live", "context-save", "tosk"}, "b\xff", "CONTEXT-SAVE: the summary is not valid UTF-8\n"},
      {{"live", "amend-signoff", "tosk"}, "\xff", "AMEND-SIGNOFF: the message is not valid UTF-8\n"},
      {{"live", "commune", "tosk"}, "\xff", "COMMUNE: the body is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    const auto r = vesk(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // None of the four refusals left a stored file, not even a partial one.
  EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "tracked" / "tosk.md"));
}

TEST_F(LiveCommands, DeprecatedSignoffNamesItsSuccessor) {
  test::write_perch(home_.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "s", "live"));
  const auto r = vesk({"signoff", "tosk", "no"});
  EXPECT_EQ(r.code, 0) << r.err;
  // No perch for tosk-psyche exists, hence "(no psyche)"; the deprecation notice goes to stderr
  // while the result still goes to stdout.
  EXPECT_EQ(r.out, "SIGNED_OFF:tosk (no psyche)\n");
  EXPECT_NE(r.err.find("use 'live signoff'"), std::string::npos);
  // The live perch written above had its ready file, and signing off removes it.
  EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "tosk" / "ready"));
}

TEST_F(LiveCommands, RebootRefusesAPerchThatIsNotLive) {
  test::write_perch(home_.path(), "lst", test::record_json("lst", "\"BUSY\"", "s", "listener"));
  const auto r = vesk({"reboot", "lst"});
  EXPECT_EQ(r.code, 1);
  // The listener perch exists and is BUSY, yet reboot refuses it because of its kind.
  EXPECT_EQ(r.err, "REBOOT: 'lst' is not a live agent; only live agents can be rebooted\n");
}

TEST_F(LiveCommands, PulseWaitPrintsOneTrigger) {
  // A wait of 0 makes the command return at once with its single trigger line.
  const auto r = vesk({"live", "pulse-wait", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Z)\n"));
}

TEST_F(LiveCommands, ListsShowLiveAgentsAndPsyches) {
  test::write_perch(home_.path(), "tosk",
                    test::record_json("tosk", "\"BUSY\"", "s", "live", ",\"cwd\":\"/work/tosk\""));
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  test::write_perch(home_.path(), "lst", test::record_json("lst", "\"BUSY\"", "s", "listener"));
  // 2147483646 is far above the highest pid Linux can assign, so this wrapper always reads as
  // dead.
  write_text_file(home_.path() / ".psyche-wrapper-tosk.pid", "2147483646\n");
  auto r = vesk({"live", "list"});
  // The listener is left out, and the cwd from tosk's record closes the line.
  EXPECT_EQ(r.out, "tosk  online  psyche offline  /work/tosk\n") << r.err;
  r = vesk({"live", "list", "--offline"});
  // tosk is online, so the offline listing has no live agents to show.
  EXPECT_EQ(r.out, "No live agents.\n");
  r = vesk({"live", "list-psyches"});
  EXPECT_EQ(r.out, "tosk-psyche  wrapper pid 2147483646 (dead)  gen -\n") << r.err;
}

}  // namespace
}  // namespace vesk
