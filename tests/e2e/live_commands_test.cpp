// The live commands as the real executable runs them, in a temporary home:
// what they refuse, and the commands that start nothing.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

class LiveCommands : public ::testing::Test {
 protected:
  test::RunResult vesk(const std::vector<std::string>& args, const std::string& input = {}) {
    return test::run_vesk(args, test::home_env(home_.path()), input, std::chrono::seconds(20), project_.path());
  }
  test::TempDir home_;
  test::TempDir project_;
};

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
  write_text_file(home_.path() / "psyches" / "tracked" / "tosk.md", "ctx\n");
  for (const auto& c : cases) {
    const auto r = vesk(c.args, "body");
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.code, 1) << cmd << r.err;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << cmd << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << cmd;
    EXPECT_FALSE(fs::exists(home_.path() / "x")) << cmd;
    EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "-x")) << cmd;
    EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "x.md")) << cmd;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "-x-psyche"));
}

TEST_F(LiveCommands, CommuneLiveAndSpooled) {
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  auto r = vesk({"live", "commune", "tosk"}, "made progress\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (live)\n");
  fs::remove(home_.path() / "veskery" / "tosk-psyche" / "ready");
  r = vesk({"live", "commune", "tosk"}, "more\n");
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (spooled)\n");
  r = vesk({"live", "commune", "nobody"}, "x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "NO_PERCH:nobody-psyche has no perch (start a live session first)\n");
  r = vesk({"live", "commune", "tosk"}, "  \n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "COMMUNE: empty commune body\n");
}

TEST_F(LiveCommands, WithoutAnIdTheSessionsLivePerchIsMeant) {
  auto env = test::home_env(home_.path());
  env.unset.erase(std::remove(env.unset.begin(), env.unset.end(), "VESK_SESSION_ID"), env.unset.end());
  env.set.emplace_back("VESK_SESSION_ID", "sess");
  auto r = test::run_vesk({"live", "commune"}, env, "note", std::chrono::seconds(20), project_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "COMMUNE: no live agent belongs to this session; give its id\n");

  test::write_perch(home_.path(), "lst", test::record_json("lst", "\"BUSY\"", "sess", "listener"));
  test::write_perch(home_.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "sess", "live"));
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "p", "psyche"));
  r = test::run_vesk({"live", "commune"}, env, "note", std::chrono::seconds(20), project_.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNE_OK:tosk-psyche (live)\n");
}

TEST_F(LiveCommands, ContextRoundTrip) {
  auto r = vesk({"live", "psyche-download", "tosk"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO-CONTEXT:tosk (no stored context)\n");

  r = vesk({"live", "context-save", "tosk", "wrote", "the", "parser"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "SAVED:tosk\n");
  r = vesk({"live", "context-save", "tosk"}, "from stdin\n");
  EXPECT_EQ(r.code, 0) << r.err;

  write_text_file(project_.path() / ".claude" / "tosk-commune.md", "dropped note\n");
  r = vesk({"live", "psyche-download", "tosk"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("wrote the parser\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from stdin\n"), std::string::npos);
  EXPECT_NE(r.out.find("## Pending Commune (written "), std::string::npos);
  EXPECT_FALSE(fs::exists(project_.path() / ".claude" / "tosk-commune.md"));

  r = vesk({"live", "amend-signoff", "tosk", "one", "--all", "more"});
  EXPECT_EQ(r.out, "AMENDED:tosk\n") << r.err;
  EXPECT_TRUE(read_text_file(home_.path() / "psyches" / "tracked" / "tosk.md").ends_with(")\none --all more\n"));

  r = vesk({"live", "clear-psyche", "tosk"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "tracked" / "tosk.md"));
  r = vesk({"live", "amend-signoff", "tosk", "late"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("NO-CONTEXT:tosk (")) << r.err;
}

TEST_F(LiveCommands, FreeTextThatIsNotUtf8IsRefusedAndNothingIsKept) {
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  };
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
  EXPECT_FALSE(fs::exists(home_.path() / "psyches" / "tracked" / "tosk.md"));
}

TEST_F(LiveCommands, DeprecatedSignoffNamesItsSuccessor) {
  test::write_perch(home_.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "s", "live"));
  const auto r = vesk({"signoff", "tosk", "no"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "SIGNED_OFF:tosk (no psyche)\n");
  EXPECT_NE(r.err.find("use 'live signoff'"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / "veskery" / "tosk" / "ready"));
}

TEST_F(LiveCommands, RebootRefusesAPerchThatIsNotLive) {
  test::write_perch(home_.path(), "lst", test::record_json("lst", "\"BUSY\"", "s", "listener"));
  const auto r = vesk({"reboot", "lst"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "REBOOT: 'lst' is not a live agent; only live agents can be rebooted\n");
}

TEST_F(LiveCommands, PulseWaitPrintsOneTrigger) {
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
  write_text_file(home_.path() / ".psyche-wrapper-tosk.pid", "2147483646\n");
  auto r = vesk({"live", "list"});
  EXPECT_EQ(r.out, "tosk  online  psyche offline  /work/tosk\n") << r.err;
  r = vesk({"live", "list", "--offline"});
  EXPECT_EQ(r.out, "No live agents.\n");
  r = vesk({"live", "list-psyches"});
  EXPECT_EQ(r.out, "tosk-psyche  wrapper pid 2147483646 (dead)  gen -\n") << r.err;
}

}  // namespace
}  // namespace vesk
