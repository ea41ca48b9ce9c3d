/*
 * Tests that parse accepts only a single JSON object in valid UTF-8, with white space around it
 * allowed, and reads the listed keys as text. A listed key holding a number, bool, object or
 * array, or appearing twice even after a null, rejects the whole input, while unlisted keys may
 * hold anything and repeat. Null and "" both read as absent from text, but has still sees "".
 * Parsed parses once and answers each key list as its own parse would. ClaudeHost checks that
 * paths follow CLAUDE_CONFIG_DIR and that an empty CLAUDE_ENV_FILE reads as none.
 */
#include "hooks/hook_input.hpp"

#include <gtest/gtest.h>

namespace vesk::hook_input {
namespace {

struct Case {
  const char* name;
  std::string text;
  // readable is whether parse returns fields at all, and session is the text expected for
  // session_id when it does.
  bool readable;
  std::optional<std::string> session;
};

class HookInputParse : public ::testing::TestWithParam<Case> {};

TEST_P(HookInputParse, ReadsOnlyWellFormedObjects) {
  const Case& c = GetParam();
  // source is listed too, so a bool there fails the parse even though session_id is a good string.
  auto fields = parse(c.text, {"session_id", "source"});
  ASSERT_EQ(fields.has_value(), c.readable);
  if (fields) EXPECT_EQ(fields->text("session_id"), c.session);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HookInputParse,
    ::testing::Values(
        Case{"plain", R"({"session_id":"s1","source":"startup"})", true, "s1"},
        Case{"white_space_around", "  \n{\"session_id\":\"s1\"}\n ", true, "s1"},
        Case{"missing_key", R"({"source":"clear"})", true, std::nullopt},
        Case{"null_is_absent", R"({"session_id":null})", true, std::nullopt},
        Case{"empty_is_absent", R"({"session_id":""})", true, std::nullopt},
        Case{"unlisted_any_type", R"({"x":[1,{"session_id":5}],"y":{"a":null},"session_id":"s"})", true, "s"},
        Case{"unlisted_key_twice", R"({"x":1,"x":2,"session_id":"s"})", true, "s"},
        Case{"listed_key_twice", R"({"session_id":"a","session_id":"b"})", false, std::nullopt},
        Case{"listed_null_then_string", R"({"session_id":null,"session_id":"b"})", false, std::nullopt},
        Case{"listed_number", R"({"session_id":7})", false, std::nullopt},
        Case{"listed_bool", R"({"source":true,"session_id":"s"})", false, std::nullopt},
        Case{"listed_object", R"({"session_id":{"a":"b"}})", false, std::nullopt},
        Case{"listed_array", R"({"session_id":["a"]})", false, std::nullopt},
        Case{"array_root", R"([{"session_id":"s"}])", false, std::nullopt},
        Case{"string_root", R"("s")", false, std::nullopt},
        Case{"null_root", "null", false, std::nullopt},
        Case{"empty", "", false, std::nullopt},
        Case{"not_json", "not json", false, std::nullopt},
        Case{"two_values", R"({"session_id":"a"} {})", false, std::nullopt},
        Case{"truncated", R"({"session_id":"a")", false, std::nullopt},
        Case{"not_utf8_in_string", "{\"session_id\":\"a\xff\"}", false, std::nullopt},
        Case{"not_utf8_in_unlisted", "{\"x\":\"\xc3\",\"session_id\":\"a\"}", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HookInput, HasSeesEmptyValues) {
  auto fields = parse(R"({"agent_type":"","source":null})", {"agent_type", "source"});
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->has("agent_type"));
  // text gives nothing for "", yet has reports the key, while a null reads as not present at all.
  EXPECT_FALSE(fields->text("agent_type"));
  EXPECT_FALSE(fields->has("source"));
}

// A fault in one key list does not spoil another. A second hook_event_name fails only the event
// list, and a bad session_id or agent_id fails only the session list.
TEST(HookInput, OneParseServesEachReaderAsItsOwnParseWould) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> event;  // the event name, read alone
    bool session_readable;             // session_id with agent_id
  };
  const Case cases[] = {
      {"well_formed", R"({"hook_event_name":"Stop","session_id":"s"})", "Stop", true},
      {"session_a_number", R"({"hook_event_name":"Stop","session_id":7})", "Stop", false},
      {"session_twice", R"({"session_id":"a","hook_event_name":"Stop","session_id":"a"})", "Stop", false},
      {"session_an_object", R"({"session_id":{"id":"a"},"hook_event_name":"Stop"})", "Stop", false},
      {"agent_id_an_array", R"({"hook_event_name":"PreToolUse","agent_id":["x"]})", "PreToolUse", false},
      {"event_twice", R"({"hook_event_name":"Stop","hook_event_name":"Stop","session_id":"s"})", std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    const Parsed input(c.text);
    const auto event = input.fields({"hook_event_name"});
    EXPECT_EQ(event.has_value(), c.event.has_value()) << c.name;
    if (event) EXPECT_EQ(event->text("hook_event_name"), c.event) << c.name;
    EXPECT_EQ(input.fields({"session_id", "agent_id"}).has_value(), c.session_readable) << c.name;
  }
}

TEST(HookInput, SessionIdShortcut) {
  EXPECT_EQ(session_id(R"({"session_id":"abc","other":1})"), "abc");
  // A session_id that is not a string gives nothing.
  EXPECT_FALSE(session_id(R"({"session_id":1})"));
}

}  // namespace
}  // namespace vesk::hook_input

#include "hooks/claude_host.hpp"
#include "support/scoped_env.hpp"

namespace vesk::claude_host {
namespace {

TEST(ClaudeHost, PathsFollowTheConfigDirectory) {
  test::ScopedEnv env;
  // set returns the environment, so calls chain. Every change is undone when env leaves scope.
  env.set("CLAUDE_CONFIG_DIR", "/x/cfg").set("CLAUDE_ENV_FILE", "");
  EXPECT_EQ(settings_path(), "/x/cfg/settings.json");
  EXPECT_EQ(plugin_cache_dir(), "/x/cfg/plugins/cache");
  // An empty CLAUDE_ENV_FILE reads as no env file.
  EXPECT_FALSE(env_file());
  env.set("CLAUDE_ENV_FILE", "/x/env.sh");
  EXPECT_EQ(env_file(), "/x/env.sh");
  EXPECT_TRUE(executable_path().has_value());
}

}  // namespace
}  // namespace vesk::claude_host
