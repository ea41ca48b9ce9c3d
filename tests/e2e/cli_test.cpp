/*
 * Runs the built executable against a fresh temporary home and checks its command-line surface:
 * the version flags, the bare listing of commands, the `live` family help, a command's help with
 * defaults, usage errors, the deprecated signoff words and `klv-setup`. Each test gets its own
 * `TempDir` from the fixture, so no run sees another's files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

class CliEndToEnd : public ::testing::Test {
 protected:
  test::TempDir home_;

  // The environment points home at the fixture's directory. A run over 10 s fails the test, but
  // its result is still returned so the checks after it report as well.
  test::RunResult vesk(const std::vector<std::string>& args) {
    auto result = test::run_vesk(args, test::home_env(home_.path()), {}, std::chrono::seconds(10));
    EXPECT_FALSE(result.timed_out);
    return result;
  }
};

TEST_F(CliEndToEnd, VersionPrintsNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = vesk({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "vesk 1.10.11\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliEndToEnd, BareInvocationListsExactlyTheVisibleCommandsInOrder) {
  auto r = vesk({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.rfind("Carrier vesk messaging for Claude Code\n\nUsage: vesk [COMMAND]\n\nCommands:\n", 0), 0u) << r.out;
  // Adding 10 skips "Commands:\n" itself, so `begin` is the first listed line; `end` is the blank
  // line that closes the list.
  auto begin = r.out.find("Commands:\n") + 10;
  auto end = r.out.find("\n\n", begin);
  std::vector<std::string> listed;
  for (auto pos = begin; pos < end;) {
    auto eol = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, eol - pos);
    // A line is two spaces of indent, the name, then padding and a description: "  send   Send…"
    // has its next space at 6, giving substr(2, 4) = "send".
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    pos = eol + 1;
  }
  const std::vector<std::string> expected = {
      "setup",  "poll",           "send",    "ring",           "list",                 "whoami",
      "stop",   "cleanup-session", "klv-setup", "reboot",      "session-resume",       "plugin-session-start",
      "live",   "new-alarm",      "list-working", "doctor",    "help"};
  EXPECT_EQ(listed, expected);
  // Hidden commands must not open any listing line; the "\n  " prefix matches only the start of an
  // entry, not a word inside a description.
  for (const char* absent : {"deliver", "ask", "_", "hook-", "version-remind", "stash", "reply", "signoff"}) {
    EXPECT_EQ(r.out.find(std::string("\n  ") + absent), std::string::npos) << absent;
  }
}

TEST_F(CliEndToEnd, LiveAlonePrintsTheFamilyHelp) {
  auto r = vesk({"live"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Live agent subcommands\n\nUsage: vesk live <COMMAND>\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  pick-spec        Build an AskUserQuestion-ready JSON spec"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  help             Print this message"), std::string::npos) << r.out;
}

TEST_F(CliEndToEnd, HelpOfACommandShowsItsDefaults) {
  auto r = vesk({"help", "poll"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Poll for incoming messages\n\nUsage: vesk poll [OPTIONS] <ID> [MODE]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[default: listen]"), std::string::npos);
  EXPECT_NE(r.out.find("--timeout <TIMEOUT>"), std::string::npos);
  EXPECT_NE(r.out.find("[default: 500]"), std::string::npos);
}

TEST_F(CliEndToEnd, UsageErrorsExit64WithNothingOnStdout) {
  // Each line is a different kind of usage error: a flag the subcommand lacks, an unknown word,
  // flags that conflict, an extra argument, and a timeout that is not a plain number.
  const std::vector<std::vector<std::string>> lines = {
      {"send", "--version"}, {"sen", "tosk"}, {"list", "--all", "--offline"}, {"live", "timed-pulse", "x"},
      {"poll", "tosk", "--timeout", "5s"}};
  for (const auto& args : lines) {
    auto r = vesk(args);
    EXPECT_EQ(r.code, 64) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // The message goes to standard error, starting with "error: ".
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

// One handler serves both deprecated words; each notice names the word typed.
TEST_F(CliEndToEnd, DeprecatedSignoffWordsNameThemselves) {
  for (const char* word : {"signoff", "stash"}) {
    auto r = vesk({word, "a b"});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err.rfind(std::string("[vesk] '") + word + "' is deprecated; use 'live signoff' instead\n", 0), 0u)
        << r.err;
  }
}

TEST_F(CliEndToEnd, KlvSetupSaysThereIsNothingToSetUp) {
  auto r = vesk({"klv-setup"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "KLV-SETUP: nothing to set up in this build\n");
}

}  // namespace
}  // namespace vesk
