/*
 * Drives parse_command_line over tables of argument lists and compares each outcome with an
 * expected string. The string is either the command's to_text form or a marker for help, version,
 * or a usage error of a given kind. check_all labels every failure with the arguments, each in
 * brackets so empty or spaced tokens stay visible. The tables cover defaults and typed values,
 * hidden aliases, trailing lists, the live family, refused lines, strict number parsing and help
 * and version requests. The last two tests compare exact help, version and error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace vesk::cli {
namespace {

using command_line::CommandLine;
using command_line::parse_command_line;

// What a command line turns into: the command's diagnostic text, "<help>",
// "<version>", or "<error Kind>".
std::string outcome(const std::vector<std::string>& args) {
  CommandLine line = parse_command_line(args);
  // Maps the four kinds onto one comparable string. A UsageError keeps only its kind name, e.g.
  // "<error InvalidSubcommand>", so the message text is checked separately.
  switch (line.kind) {
    case CommandLine::Kind::Help: return "<help>";
    case CommandLine::Kind::Version: return "<version>";
    case CommandLine::Kind::UsageError: return "<error " + std::string(cli_error::error_kind_name(line.error)) + ">";
    case CommandLine::Kind::Run: break;
  }
  // Only Run reaches here, and it reads line.cli. A parse with no command word prints "<no
  // command>".
  return line.cli->command ? to_text(*line.cli->command) : "<no command>";
}

struct Case {
  std::vector<std::string> args;
  std::string expected;
};

// The fully defaulted Poll: mode listen, timeout 500, every flag false and every optional value
// None.
const std::string kPollTosk =
    "Poll { id: \"tosk\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: 500, "
    "session_id: None, pulse_interval: None, once: false }";

void check_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string joined;
    // Arguments {"a b", ""} are labelled "vesk [a b] []", so spaces and empty tokens can't hide.
    for (const auto& a : c.args) joined += " [" + a + "]";
    EXPECT_EQ(outcome(c.args), c.expected) << "vesk" << joined;
  }
}

TEST(CliParse, TopLevelCommandsWithDefaultsAndTypedValues) {
  // Covers options placed before, between or after positionals, the --opt=value form, timeout 0
  // and the u64 maximum. It also covers leading zeros being dropped (007 gives 7), '--' turning -x
  // into a positional, '=' letting a value begin with '-', path-like ids kept verbatim, and quotes
  // and backslashes escaped in the printed text. gen accepts 4294967295, the u32 maximum.
  check_all({
      {{"poll", "tosk"}, kPollTosk},
      {{"poll", "tosk-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
       "Poll { id: \"tosk-psyche\", mode: \"listen\", setup: false, live: false, psyche: true, timeout: 500, "
       "session_id: None, pulse_interval: Some(1200), once: true }"},
      {{"poll", "--setup", "tosk", "--live", "work", "--session-id", "abc", "--timeout", "0"},
       "Poll { id: \"tosk\", mode: \"work\", setup: true, live: true, psyche: false, timeout: 0, "
       "session_id: Some(\"abc\"), pulse_interval: None, once: false }"},
      {{"poll", "tosk", "--timeout=18446744073709551615", "--pulse-interval=007"},
       "Poll { id: \"tosk\", mode: \"listen\", setup: false, live: false, psyche: false, "
       "timeout: 18446744073709551615, session_id: None, pulse_interval: Some(7), once: false }"},
      {{"setup", "../x"}, "Setup { id: \"../x\", mode: \"listen\" }"},
      {{"setup", "a b", "capsule"}, "Setup { id: \"a b\", mode: \"capsule\" }"},
      {{"send", "tosk"}, "Send { target: \"tosk\", from: None, reply_to: None, deferred: false }"},
      {{"send", "--deferred", "tosk", "me", "--reply-to", "ana"},
       "Send { target: \"tosk\", from: Some(\"me\"), reply_to: Some(\"ana\"), deferred: true }"},
      {{"send", "--", "-x"}, "Send { target: \"-x\", from: None, reply_to: None, deferred: false }"},
      {{"send", "tosk", "--reply-to=-me"}, "Send { target: \"tosk\", from: None, reply_to: Some(\"-me\"), deferred: false }"},
      {{"send", "a\"b\\c"}, "Send { target: \"a\\\"b\\\\c\", from: None, reply_to: None, deferred: false }"},
      {{"ring", "tosk", "me"}, "Ring { target: \"tosk\", from: Some(\"me\") }"},
      {{"list"}, "List { all: false, offline: false, here: false }"},
      {{"list", "--offline", "--here"}, "List { all: false, offline: true, here: true }"},
      {{"list", "--here", "--all"}, "List { all: true, offline: false, here: true }"},
      {{"whoami"}, "Whoami"},
      {{"stop"}, "Stop { id: None, all: false }"},
      {{"stop", "--all"}, "Stop { id: None, all: true }"},
      {{"cleanup-session"}, "CleanupSession { session_id: None }"},
      {{"reply", "ana", "me"}, "Reply { sender: \"ana\", my_id: Some(\"me\") }"},
      {{"signoff", "tosk", "true"}, "Signoff { id: \"tosk\", has_psyche: Some(\"true\") }"},
      {{"version-remind", "1.10.9"}, "VersionRemind { old: \"1.10.9\" }"},
      {{"hook-idle"}, "HookIdle"},
      {{"_touch-wrapper", "a", "b"}, "TouchWrapper { spine_id: \"a\", touch_id: \"b\" }"},
      {{"_psyche-wrapper", "tosk", "300", "2", "s1"},
       "PsycheWrapper { self_id: \"tosk\", period: 300, gen: 2, session_name: \"s1\" }"},
      {{"_psyche-wrapper", "tosk", "0", "4294967295", "s1"},
       "PsycheWrapper { self_id: \"tosk\", period: 0, gen: 4294967295, session_name: \"s1\" }"},
      {{"_echo-commune", "--force", "--forward-to-self", "u-1", "tosk", "tosk-psyche"},
       "EchoCommune { force: true, forward_to_self: true, session_uuid: \"u-1\", self_id: \"tosk\", "
       "psyche_id: \"tosk-psyche\" }"},
      {{"doctor", "--fix"}, "Doctor { fix: true }"},
  });
}

TEST(CliParse, HiddenAliasesParseExactlyAsTheirCommands) {
  // Whole outcomes are compared, so an alias yields exactly the same struct text as its command,
  // with no trace of the alias word.
  EXPECT_EQ(outcome({"deliver", "tosk"}), outcome({"send", "tosk"}));
  EXPECT_EQ(outcome({"deliver", "tosk", "me", "--deferred"}), outcome({"send", "tosk", "me", "--deferred"}));
  EXPECT_EQ(outcome({"ask", "tosk", "me"}), outcome({"ring", "tosk", "me"}));
  EXPECT_EQ(outcome({"ask", "tosk", "me"}), "Ring { target: \"tosk\", from: Some(\"me\") }");
}

TEST(CliParse, TrailingListsTakeEverythingAfterTheirFirstValue) {
  // Once a trailing list has its first value, every later token (options, -h, even '--') becomes a
  // list item. Before that point, --message-file is still an option and a leading '--' is consumed
  // as a separator, giving message ["-x", "y"]. An empty trailing list prints as [].
  check_all({
      {{"new-alarm", "test-id", "+1h", "reminder", "body"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [\"reminder\", \"body\"] }"},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+30m\", message_file: Some(\"/tmp/x.txt\"), message: [] }"},
      {{"new-alarm", "test-id", "+1h", "hello", "--message-file", "/tmp/x.txt"},
       "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, "
       "message: [\"hello\", \"--message-file\", \"/tmp/x.txt\"] }"},
      {{"new-alarm", "a", "+1h", "hi", "-h", "--", "--version"},
       "NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: None, message: [\"hi\", \"-h\", \"--\", \"--version\"] }"},
      {{"new-alarm", "a", "+1h", "--", "-x", "y"},
       "NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: None, message: [\"-x\", \"y\"] }"},
      {{"new-alarm", "a", "+1h", "--message-file=/tmp/m", "x"},
       "NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: Some(\"/tmp/m\"), message: [\"x\"] }"},
      // The first value is read like any other token.
      {{"new-alarm", "a", "+1h", "-x"}, "<error UnknownArgument>"},
      {{"live", "amend-signoff", "tosk", "fixed", "--all", "day"},
       "Live { command: AmendSignoff { self_id: \"tosk\", message: [\"fixed\", \"--all\", \"day\"] } }"},
      {{"live", "context-save", "tosk"}, "Live { command: ContextSave { self_id: \"tosk\", summary: [] } }"},
      {{"live", "context-save", "tosk", "done", "-m", "x"},
       "Live { command: ContextSave { self_id: \"tosk\", summary: [\"done\", \"-m\", \"x\"] } }"},
  });
}

TEST(CliParse, LiveFamily) {
  // Options under live parse as at top level: --period before or after the positionals, in either
  // spelling. -m and --message are the same option, and -mbody attaches the value directly to the
  // short flag.
  check_all({
      {{"live", "fork", "tosk", "tosk-2"}, "Live { command: Fork { src: \"tosk\", new_id: \"tosk-2\", period: None } }"},
      {{"live", "fork", "tosk", "tosk-2", "--period", "120"},
       "Live { command: Fork { src: \"tosk\", new_id: \"tosk-2\", period: Some(120) } }"},
      {{"live", "fork", "--period=120", "tosk", "tosk-2"},
       "Live { command: Fork { src: \"tosk\", new_id: \"tosk-2\", period: Some(120) } }"},
      {{"live", "pick-spec"}, "Live { command: PickSpec { resolve: None } }"},
      {{"live", "pick-spec", "--resolve", "tosk"}, "Live { command: PickSpec { resolve: Some(\"tosk\") } }"},
      {{"live", "signoff", "tosk", "-m", "body"},
       "Live { command: Signoff { id: \"tosk\", has_psyche: None, message: Some(\"body\") } }"},
      {{"live", "signoff", "tosk", "--message", "body"},
       "Live { command: Signoff { id: \"tosk\", has_psyche: None, message: Some(\"body\") } }"},
      {{"live", "signoff", "tosk", "true", "-m", "body"},
       "Live { command: Signoff { id: \"tosk\", has_psyche: Some(\"true\"), message: Some(\"body\") } }"},
      {{"live", "signoff", "-mbody", "tosk"},
       "Live { command: Signoff { id: \"tosk\", has_psyche: None, message: Some(\"body\") } }"},
      {{"live", "stop"}, "Live { command: Stop { id: None, all: false } }"},
      {{"live", "list", "--offline", "--here"}, "Live { command: List { all: false, offline: true, here: true } }"},
      {{"live", "list-psyches"}, "Live { command: ListPsyches }"},
      {{"live", "pulse-wait", "30"}, "Live { command: PulseWait { seconds: 30 } }"},
      {{"live", "start", "tosk"}, "Live { command: Start { id: \"tosk\", period: None } }"},
  });
}

TEST(CliParse, RefusedCommandLines) {
  // Command words match case-sensitively and whole, with no prefix matching, and live accepts no
  // top-level alias or unknown word. A flag or option given twice is refused, even in two
  // spellings (-m then --message). --all conflicts with --offline, while --here combines with
  // either. --version and -V are refused below the top level. An option followed by a token
  // starting with '-' reports MissingOptionValue, and a value attached to a flag reports
  // UnexpectedValue.
  check_all({
      {{"Send", "tosk"}, "<error InvalidSubcommand>"},
      {{"sen", "tosk"}, "<error InvalidSubcommand>"},
      {{"timed-pulse"}, "<error InvalidSubcommand>"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, "<error InvalidSubcommand>"},
      {{"live", "deliver", "x"}, "<error InvalidSubcommand>"},
      {{"help", "nope"}, "<error InvalidSubcommand>"},
      {{"setup"}, "<error MissingRequiredArgument>"},
      {{"new-alarm", "test-id"}, "<error MissingRequiredArgument>"},
      {{"version-remind"}, "<error MissingRequiredArgument>"},
      {{"live", "pulse-wait"}, "<error MissingRequiredArgument>"},
      {{"_psyche-wrapper", "tosk", "300", "2"}, "<error MissingRequiredArgument>"},
      {{"send", "tosk", "--deferred", "--deferred"}, "<error RepeatedArgument>"},
      {{"live", "start", "tosk", "--period", "60", "--period", "90"}, "<error RepeatedArgument>"},
      {{"live", "signoff", "tosk", "-m", "a", "--message", "b"}, "<error RepeatedArgument>"},
      {{"list", "--all", "--offline"}, "<error ArgumentConflict>"},
      {{"list", "--offline", "--here", "--all"}, "<error ArgumentConflict>"},
      {{"live", "list", "--all", "--offline"}, "<error ArgumentConflict>"},
      {{"send", "tosk", "--version"}, "<error UnknownArgument>"},
      {{"send", "-V"}, "<error UnknownArgument>"},
      {{"live", "--version"}, "<error UnknownArgument>"},
      {{"live", "start", "tosk", "-V"}, "<error UnknownArgument>"},
      {{"send", "-x"}, "<error UnknownArgument>"},
      {{"send", "tosk", "me", "extra"}, "<error UnknownArgument>"},
      {{"whoami", "extra"}, "<error UnknownArgument>"},
      {{"--bogus"}, "<error UnknownArgument>"},
      {{"poll", "tosk", "--timeout"}, "<error MissingOptionValue>"},
      {{"poll", "tosk", "--timeout", "-5"}, "<error MissingOptionValue>"},
      {{"doctor", "--fix=yes"}, "<error UnexpectedValue>"},
  });
}

TEST(CliParse, NumbersAreStrictDecimalWithinTheirRange) {
  // Each value is refused both as a named option and as a positional after '--'. The refused set
  // covers signs, unit suffixes, hex, exponents, surrounding spaces, the empty string, and
  // anything above 18446744073709551615, the u64 maximum.
  const std::vector<std::string> bad = {"-5", "5s", "18446744073709551616", "0x10", "+5", "", " 5", "1e3", "99999999999999999999"};
  for (const auto& v : bad) {
    EXPECT_EQ(outcome({"poll", "tosk", "--timeout=" + v}), "<error InvalidValue>") << v;
    EXPECT_EQ(outcome({"live", "pulse-wait", "--", v}), "<error InvalidValue>") << v;
  }
  // gen is narrower than the other numbers and refuses 4294967296, one past the u32 maximum.
  EXPECT_EQ(outcome({"_psyche-wrapper", "tosk", "300", "4294967296", "s1"}), "<error InvalidValue>");
  EXPECT_EQ(outcome({"_psyche-wrapper", "tosk", "18446744073709551616", "1", "s1"}), "<error InvalidValue>");
  EXPECT_EQ(outcome({"live", "pulse-wait", "30s"}), "<error InvalidValue>");
  // The u64 maximum itself is accepted as a positional.
  EXPECT_EQ(outcome({"live", "pulse-wait", "18446744073709551615"}), "Live { command: PulseWait { seconds: 18446744073709551615 } }");
  // Leading zeros are decimal, not octal: 010 is 10.
  EXPECT_EQ(outcome({"live", "pulse-wait", "010"}), "Live { command: PulseWait { seconds: 10 } }");
}

TEST(CliParse, HelpAndVersionRequestsRunNothing) {
  // An empty line and a bare live both print help. help may come before the command path or inside
  // live. -h or --help after any command wins over that command's missing required arguments, as
  // with send -h.
  check_all({
      {{}, "<help>"},
      {{"live"}, "<help>"},
      {{"-h"}, "<help>"},
      {{"--help"}, "<help>"},
      {{"help"}, "<help>"},
      {{"help", "poll"}, "<help>"},
      {{"help", "live", "fork"}, "<help>"},
      {{"live", "help", "fork"}, "<help>"},
      {{"send", "-h"}, "<help>"},
      {{"live", "signoff", "--help"}, "<help>"},
      {{"hook-idle", "--help"}, "<help>"},
      {{"-V"}, "<version>"},
      {{"--version"}, "<version>"},
  });
}

TEST(CliParse, HelpTextsShowDefaultsAndHideHiddenCommands) {
  // "help poll" and "poll --help" produce identical text. It carries the about line and usage,
  // with the default appended as a [default: ...] marker even where the description already states
  // it.
  CommandLine poll = parse_command_line({"help", "poll"});
  EXPECT_NE(poll.text.find("Poll for incoming messages\n\nUsage: vesk poll [OPTIONS] <ID> [MODE]\n"), std::string::npos)
      << poll.text;
  EXPECT_NE(poll.text.find("[MODE]  [default: listen]"), std::string::npos) << poll.text;
  EXPECT_NE(poll.text.find("TCP accept timeout in milliseconds (default: 500) [default: 500]"), std::string::npos);
  EXPECT_EQ(parse_command_line({"poll", "--help"}).text, poll.text);

  CommandLine fork = parse_command_line({"live", "fork", "-h"});
  // The em dash in the description must reach the help text unchanged.
  EXPECT_NE(fork.text.find("<SRC>     Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
            std::string::npos)
      << fork.text;

  const std::string top = parse_command_line({}).text;
  EXPECT_EQ(parse_command_line({"--help"}).text, top);
  // Two leading spaces match the start of an entry in the top-level command list. None of these
  // hidden words or prefixes may start one, and prefixes such as "hook-" and "_psyche" cover whole
  // families.
  for (const char* hidden : {"deliver", "ask", "signoff", "stash", "reply", "version-remind", "hook-", "_psyche",
                             "_spine", "_touch", "_echo"}) {
    EXPECT_EQ(top.find(std::string("  ") + hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(parse_command_line({"--version"}).text, "vesk 1.10.11\n");
}

TEST(CliParse, UsageErrorsAreRenderedAgainstTheCommandConcerned) {
  // The usage line is send's, the command being parsed when the error arose, unlike conversion
  // errors, which use the top-level usage.
  CommandLine line = parse_command_line({"send", "tosk", "--version"});
  EXPECT_EQ(line.text,
            "error: unexpected argument '--version' found\n\nUsage: vesk send [OPTIONS] <TARGET> [FROM]\n\n"
            "For more information, try '--help'.\n");
  // Missing positionals appear one per line in angle brackets under a plural heading. The usage
  // ends with [MESSAGE]... for the trailing list.
  line = parse_command_line({"new-alarm", "test-id"});
  EXPECT_EQ(line.text,
            "error: the following required arguments were not provided:\n  <TIME_SPEC>\n\n"
            "Usage: vesk new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace vesk::cli
