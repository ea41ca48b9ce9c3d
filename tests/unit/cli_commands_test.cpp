/*
 * Tests how parse results (ArgMatches) turn into typed Commands and Cli values. It checks which
 * words count as command names, the kind and text of each conversion error, and that values are
 * moved out so a second conversion finds nothing. It also checks that fields the grammar never
 * defined throw Fatal, and how a parsed command exposes its word and its handler's argument
 * struct. Several cases build ArgMatches by hand to reach paths the real parser never produces.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/commands.hpp"
#include "cli/parser.hpp"
#include "cli/table.hpp"
#include "common/result.hpp"
#include "live/pick_spec.hpp"

namespace vesk::cli {
namespace {

using arg_matches::ArgMatches;
using arg_matches::ValueKind;
using cli_error::ErrorKind;
using commands::Cli;
using commands::Commands;
using commands::Live;
using parser::parse_args;
using parser::ParseOutcome;
using table::command_tree;

TEST(CliCommands, IsCommandNameAcceptsExactlyTheCommandWords) {
  // Only primary top-level words pass. The hidden aliases deliver and ask fail, as do a wrong
  // case, a trailing space, the empty string, help, and fork, which the parse tests show only
  // under live.
  const std::pair<const char*, bool> cases[] = {
      {"setup", true},          {"poll", true},           {"_echo-commune", true}, {"klv-setup", true},
      {"version-remind", true}, {"hook-idle", true},      {"live", true},          {"doctor", true},
      {"deliver", false},       {"ask", false},           {"Setup", false},        {"", false},
      {"help", false},          {"timed-pulse", false},   {"setup ", false},       {"fork", false},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(Commands::is_command_name(word), expected) << word;
}

TEST(CliCommands, EveryGrammarCommandWordIsACommandName) {
  int visible = 0;
  // Walks the real grammar's top-level subcommands: every name must be a command name and every
  // alias must not.
  for (const auto& cmd : *command_tree().subcommands) {
    EXPECT_TRUE(Commands::is_command_name(cmd.name)) << cmd.name;
    if (!cmd.alias.empty()) EXPECT_FALSE(Commands::is_command_name(cmd.alias)) << cmd.alias;
    if (!cmd.hidden) ++visible;
  }
  // The count of non-hidden entries is pinned at 16, so adding, removing or hiding a command means
  // updating it.
  EXPECT_EQ(visible, 16);
}

// A parse result shaped like the grammar's for `setup`, without values.
ArgMatches setup_without_values() {
  // Defining id and mode but pushing no values mirrors a setup parse with its positional absent,
  // so conversion reports the missing id.
  ArgMatches setup;
  setup.define("id", ValueKind::Text);
  setup.define("mode", ValueKind::Text);
  ArgMatches top;
  top.set_subcommand("setup", std::move(setup));
  return top;
}

TEST(CliCommands, ConversionErrorsCarryTheirKindAndMessage) {
  ArgMatches empty;
  auto missing_command = Commands::from_matches(empty);
  ASSERT_FALSE(missing_command);
  EXPECT_EQ(missing_command.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(missing_command.error().message, "a subcommand is required but one was not provided");

  ArgMatches setup = setup_without_values();
  auto missing_value = Commands::from_matches(setup);
  ASSERT_FALSE(missing_value);
  EXPECT_EQ(missing_value.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(missing_value.error().message, "the following required argument was not provided: id");

  ArgMatches bogus;
  // An unknown subcommand name can reach from_matches only through a hand-built result, and the
  // message quotes the name.
  bogus.set_subcommand("bogus", ArgMatches{});
  auto unknown = Commands::from_matches(bogus);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'bogus' wasn't recognized");

  // A live parse result without its command: Live's error comes back unchanged.
  ArgMatches live;
  live.set_subcommand("live", ArgMatches{});
  // Live has no inner subcommand here. Cli passes Live's MissingSubcommand error through unchanged
  // instead of wrapping it.
  auto cli = Cli::from_matches(live);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind, ErrorKind::MissingSubcommand);

  ArgMatches live_bogus;
  ArgMatches live_inner;
  live_inner.set_subcommand("timed-pulse", ArgMatches{});
  live_bogus.set_subcommand("live", std::move(live_inner));
  auto unknown_live = Cli::from_matches(live_bogus);
  ASSERT_FALSE(unknown_live);
  EXPECT_EQ(unknown_live.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(CliCommands, ConversionErrorsRenderAgainstTheTopLevelUsage) {
  // Conversion errors render against the top-level usage line "vesk [COMMAND]", not a
  // subcommand's, followed by the help hint.
  EXPECT_EQ(commands::render_conversion_error({ErrorKind::MissingRequiredArgument,
                                     "the following required argument was not provided: self_id"}),
            "error: the following required argument was not provided: self_id\n\nUsage: vesk [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

TEST(CliCommands, CliWithoutACommandWordHasNoCommand) {
  ArgMatches none;
  auto cli = Cli::from_matches(none);
  ASSERT_TRUE(cli);
  EXPECT_FALSE(cli.value().command);
  EXPECT_EQ(to_text(cli.value()), "Cli { command: None }");

  ArgMatches alias;  // an alias never reaches a parse result; if it did, it names no command
  alias.set_subcommand("deliver", ArgMatches{});
  auto from_alias = Cli::from_matches(alias);
  ASSERT_TRUE(from_alias);
  EXPECT_FALSE(from_alias.value().command);
}

TEST(CliCommands, ConvertingTheSameParseResultTwiceFindsNothingTheSecondTime) {
  ParseOutcome parsed = parse_args(command_tree(), {"send", "tosk", "me"});
  ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched);
  // Conversion moves values, including the subcommand, out of parsed.matches. The second call
  // therefore sees no command word and succeeds with an empty Cli instead of failing.
  auto first = Cli::from_matches(parsed.matches);
  ASSERT_TRUE(first);
  EXPECT_EQ(to_text(first.value()),
            "Cli { command: Some(Send { target: \"tosk\", from: Some(\"me\"), reply_to: None, deferred: false }) }");
  auto second = Cli::from_matches(parsed.matches);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second.value().command);
}

TEST(CliCommands, ValuesAreMovedOutOnce) {
  ArgMatches m;
  m.define("id", ValueKind::Text);
  m.push("id", std::string("tosk"));
  // take moves the pushed value out: one value the first time, none the second.
  EXPECT_EQ(m.take("id", ValueKind::Text).size(), 1u);
  EXPECT_TRUE(m.take("id", ValueKind::Text).empty());
}

TEST(CliCommands, FieldsThatTheGrammarDoesNotDefineStopTheProcess) {
  ArgMatches undefined;
  // setup with no defined fields makes conversion ask for 'id', which the grammar would have
  // defined. It throws Fatal naming the field instead of returning an error.
  undefined.set_subcommand("setup", ArgMatches{});
  try {
    (void)Commands::from_matches(undefined);
    FAIL() << "expected Fatal";
  } catch (const Fatal& e) {
    EXPECT_NE(std::string(e.what()).find("'id'"), std::string::npos) << e.what();
  }

  ArgMatches wrong_type;
  ArgMatches setup;
  // id is defined as U64 while the conversion reads it as Text, which also throws Fatal.
  setup.define("id", ValueKind::U64);
  setup.define("mode", ValueKind::Text);
  wrong_type.set_subcommand("setup", std::move(setup));
  EXPECT_THROW((void)Commands::from_matches(wrong_type), Fatal);
}

TEST(CliCommands, WordsOfParsedCommands) {
  ParseOutcome parsed = parse_args(command_tree(), {"live", "pick-spec"});
  auto cli = Cli::from_matches(parsed.matches);
  ASSERT_TRUE(cli && cli.value().command);
  EXPECT_EQ(cli.value().command->word(), "live");
  // get<T> returns the held alternative or null, so unwrapping gives Live first and then the word
  // of Live's own command.
  const Live* chosen = cli.value().command->get<Live>();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->word(), "pick-spec");
}

TEST(CliCommands, AParsedCommandHoldsTheStructItsHandlerTakes) {
  ParseOutcome parsed = parse_args(command_tree(), {"live", "pick-spec", "--resolve", "tosk"});
  auto cli = Cli::from_matches(parsed.matches);
  ASSERT_TRUE(cli && cli.value().command);
  const Live* chosen = cli.value().command->get<Live>();
  ASSERT_TRUE(chosen);
  const auto* args = chosen->get<live::pick_spec::PickSpecArgs>();
  ASSERT_TRUE(args);
  EXPECT_EQ(args->resolve, "tosk");
  // The top-level command holds Live, not PickSpecArgs, so asking it for the inner struct directly
  // gives null.
  EXPECT_FALSE(cli.value().command->get<live::pick_spec::PickSpecArgs>());
}

}  // namespace
}  // namespace vesk::cli
