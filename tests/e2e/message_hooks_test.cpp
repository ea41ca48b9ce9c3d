// hook-check (PreToolUse, Stop), hook-prompt and the subagent hooks run as the
// host runs them: waiting spool messages are handed to the session once, in
// the form the host shows, and never to a subagent or past a listening poll.
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/hook_fixture.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

constexpr const char* kSession = "11111111-2222-3333-4444-555555555555";

class MessageHooks : public test::HookTest {
 protected:
  void SetUp() override {
    // Found by its session id alone: not owned by the test's "Claude process".
    perch("me", "listener", kSession, std::nullopt, /*owned=*/false);
    ASSERT_TRUE(spool::spool_message("me", "bob", "first <one>", veskery()).ok());
    ASSERT_TRUE(spool::spool_message_deferred("me", "version-change", "second\nline", veskery()).ok());
  }
};

constexpr const char* kExpected =
    "<vesk_messages>\n"
    "<EVENT type=\"msg\" from=\"bob\">first &lt;one&gt;</EVENT>\n"
    "<EVENT type=\"msg\" from=\"version-change\">second<br>line</EVENT>\n"
    "</vesk_messages>";

// The block without its tag, after checking that it carries one the
// transcript can be searched for.
std::string untagged(const std::string& block) {
  const std::string opening = "<vesk_messages handout=\"";
  EXPECT_EQ(block.rfind(opening, 0), 0u) << block;
  const size_t tag_end = block.find("\">\n");
  if (block.rfind(opening, 0) != 0 || tag_end == std::string::npos) return block;
  EXPECT_GE(tag_end - opening.size(), 8u) << block;
  return "<vesk_messages>" + block.substr(tag_end + 2);
}

TEST_F(MessageHooks, PreToolUseHandsOutEveryPendingMessageOnceInOneTaggedJsonObject) {
  auto r = hook("hook-check", test::hook_json::pre_tool_use(Common{kSession}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "PreToolUse");
  EXPECT_EQ(doc["hookSpecificOutput"].size(), 2u);
  EXPECT_EQ(untagged(doc["hookSpecificOutput"]["additionalContext"]), kExpected);
  // Pending until the next hook settles it; the input's transcript_path names
  // no file, and with no transcript to read it counts as having gone through.
  EXPECT_EQ(pending("me").size(), 2u);
  r = hook("hook-check", test::hook_json::pre_tool_use(Common{kSession}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(pending("me").empty());
}

TEST_F(MessageHooks, PromptHandsOutPlainTextTaggedForTheTranscript) {
  const auto r = hook("hook-prompt", test::hook_json::user_prompt_submit(Common{kSession}));
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_EQ(untagged(r.out.substr(0, r.out.size() - 1)), kExpected);
  EXPECT_EQ(pending("me").size(), 2u);
  EXPECT_EQ(hook("hook-check", test::hook_json::pre_tool_use(Common{kSession})).out, "");
  EXPECT_TRUE(pending("me").empty());
}

TEST_F(MessageHooks, NothingForSubagentsStopOtherSessionsOrAListeningPoll) {
  Common sub{kSession};
  sub.agent_id = "agent-7";
  for (const auto& [command, input] : std::vector<std::pair<std::string, std::string>>{
           {"hook-check", test::hook_json::pre_tool_use(sub)},
           {"hook-prompt", test::hook_json::user_prompt_submit(sub)},
           {"hook-check", test::hook_json::stop(Common{kSession})},
           {"hook-check", test::hook_json::pre_tool_use(Common{"99999999-2222-3333-4444-555555555555"})},
           {"hook-subagent-start", test::hook_json::subagent("SubagentStart", Common{kSession})},
           {"hook-subagent-stop", test::hook_json::subagent("SubagentStop", Common{kSession})}}) {
    const auto r = hook(command, input);
    EXPECT_EQ(r.code, 0) << command << " " << input;
    EXPECT_EQ(r.out, "") << command << " " << input;
  }
  EXPECT_EQ(pending("me").size(), 2u);

  // The perch's own stream poll is listening: it delivers.
  const auto poll = fake_poll("me");
  ASSERT_TRUE(register_listener("me", static_cast<uint32_t>(poll->pid())));
  const auto r = hook("hook-check", test::hook_json::pre_tool_use(Common{kSession}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pending("me").size(), 2u);
}

// A poll that died leaves its registry row, and its pid goes to another
// process: that row is no listener, and the hooks hand the messages out.
TEST_F(MessageHooks, ARegistryRowWhosePidNowNamesAnotherProcessIsNoListener) {
  test::Child stranger("cat", {}, env());
  const auto other_perch = fake_poll("someone-else");
  for (const auto pid : {static_cast<uint32_t>(stranger.pid()), static_cast<uint32_t>(other_perch->pid())}) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(register_listener("me", pid));
    const auto r = hook("hook-check", test::hook_json::pre_tool_use(Common{kSession}));
    EXPECT_NE(r.out.find("first &lt;one&gt;"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second<br>line"), std::string::npos) << r.out;
    // Held at the next hook (no transcript to read); nothing waits any more.
    EXPECT_EQ(hook("hook-check", test::hook_json::pre_tool_use(Common{kSession})).out, "");
    EXPECT_TRUE(pending("me").empty());
    ASSERT_TRUE(spool::spool_message("me", "bob", "first <one>", veskery()).ok());
    ASSERT_TRUE(spool::spool_message_deferred("me", "version-change", "second\nline", veskery()).ok());
  }
  // Echoed after the hooks ran: no signal of theirs ended it.
  stranger.write_stdin("alive\n");
  EXPECT_EQ(stranger.read_line(std::chrono::seconds(10)), "alive") << "a row is passed over, its process left alone";
}

TEST_F(MessageHooks, AFailedHandOutLosesNothing) {
  // Output the host never received: every message stays pending.
  for (const auto& [command, input] : std::vector<std::pair<std::string, std::string>>{
           {"hook-prompt", test::hook_json::user_prompt_submit(Common{kSession})},
           {"hook-check", test::hook_json::pre_tool_use(Common{kSession})}}) {
    const auto r = test::run("sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", VESK_BINARY, command}, env(), input,
                             std::chrono::seconds(20), project());
    EXPECT_EQ(r.code, 0) << command;
  }
  EXPECT_EQ(pending("me").size(), 2u);
}

TEST_F(MessageHooks, EveryHookEndsZeroOnBadInput) {
  const std::string huge = "{\"session_id\":\"" + std::string(9 * 1024 * 1024, 'a') + "\"}";
  for (const char* command : {"hook-check", "hook-prompt", "hook-subagent-start", "hook-subagent-stop", "hook-idle",
                              "session-resume"}) {
    for (const std::string& input : {std::string(), std::string("not json"), std::string("[]"),
                                     std::string(R"({"session_id":1})"),
                                     std::string("{\"session_id\":\"\xfe\"}"),
                                     std::string(R"({"session_id":"a","session_id":"a"})")}) {
      const auto r = hook(command, input);
      EXPECT_EQ(r.code, 0) << command << " " << input;
      // session-resume prints the blocks of its Claude process whatever its input.
      if (std::string(command) != "session-resume") EXPECT_EQ(r.out, "") << command << " " << input;
    }
  }
  const auto r = hook("hook-check", huge);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pending("me").size(), 2u);
}

TEST(PluginHooks, RegistrationsParseAndNameOnlyCommandsOfTheTree) {
  const fs::path file = fs::path(VESK_TEST_HELPERS_DIR) / ".." / ".." / "plugin" / "hooks" / "hooks.json";
  const auto doc = nlohmann::json::parse(test::read_text_file(file));
  ASSERT_TRUE(doc.contains("hooks"));
  const std::string prefix = "\"${CLAUDE_PLUGIN_ROOT}/vesk\" ";
  const test::TempDir home;
  std::set<std::string> events;
  for (const auto& [event, groups] : doc["hooks"].items()) {
    events.insert(event);
    for (const auto& group : groups) {
      if (event == "Notification") EXPECT_EQ(group["matcher"], "idle_prompt");
      for (const auto& h : group["hooks"]) {
        EXPECT_EQ(h["type"], "command");
        const std::string command = h["command"];
        ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
        const std::string word = command.substr(prefix.size());
        const auto help = test::run_vesk({word, "--help"}, test::home_env(home.path()));
        EXPECT_EQ(help.code, 0) << word;
      }
    }
  }
  EXPECT_EQ(events, (std::set<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "Stop", "StopFailure",
                                           "SessionEnd", "Notification"}));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(MessageHooks, ConcurrentHooksHandOutEachMessageExactlyOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(spool::spool_message("me", "bob", "m" + std::to_string(i), veskery()).ok());
  std::vector<std::unique_ptr<test::Child>> hooks;
  for (int i = 0; i < 6; ++i) {
    hooks.push_back(std::make_unique<test::Child>(VESK_BINARY, std::vector<std::string>{"hook-prompt"}, env(),
                                                  project()));
  }
  for (auto& h : hooks) h->write_stdin(test::hook_json::user_prompt_submit(Common{kSession}));
  std::string all;
  for (auto& h : hooks) {
    const auto r = h->finish(std::chrono::seconds(20));
    EXPECT_EQ(r.code, 0);
    all += r.out;
  }
  size_t events = 0;
  for (size_t at = 0; (at = all.find("<EVENT ", at)) != std::string::npos; ++at) ++events;
  EXPECT_EQ(events, 22u);
  for (int i = 0; i < 20; ++i) {
    const std::string line = "from=\"bob\">m" + std::to_string(i) + "</EVENT>";
    EXPECT_NE(all.find(line), std::string::npos) << line;
    EXPECT_EQ(all.find(line), all.rfind(line)) << line;
  }
  // A prompt's hand-out is marked by the hook after it, which finds nothing new.
  EXPECT_EQ(hook("hook-check", test::hook_json::pre_tool_use(Common{kSession})).out, "");
  EXPECT_TRUE(pending("me").empty());
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(MessageHooks, NothingWhileAPollHoldsTheDrainLock) {
  // A poll that has not registered yet, or has unregistered but not yet
  // marked what it printed, still holds the lock: its rows are its own.
  auto lock = spool::DrainLock::try_acquire("me", veskery());
  ASSERT_TRUE(lock);
  for (const auto& [command, input] : std::vector<std::pair<std::string, std::string>>{
           {"hook-check", test::hook_json::pre_tool_use(Common{kSession})},
           {"hook-prompt", test::hook_json::user_prompt_submit(Common{kSession})}}) {
    const auto r = hook(command, input);
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_EQ(r.out, "") << command;
  }
  EXPECT_EQ(pending("me").size(), 2u);
  lock.reset();
  EXPECT_NE(hook("hook-check", test::hook_json::pre_tool_use(Common{kSession})).out, "");
  EXPECT_EQ(hook("hook-check", test::hook_json::pre_tool_use(Common{kSession})).out, "");
  EXPECT_TRUE(pending("me").empty());
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(MessageHooks, SessionResumeIsSilentOnAnUnusableHome) {
  auto e = env();
  for (auto& [name, value] : e.set) {
    if (name == "ZNA_HOME") value = "/dev/null";
  }
  const auto r = hook("session-resume", test::hook_json::session_start(Common{kSession}), e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// A hook that found nothing remembers the spool's marker, and later hooks skip
// the spool while it is unchanged: a message stored afterwards must still go
// out at the next call, and a row whose marker could not be written must go
// out once the remembered read is older than the marker is trusted.
TEST_F(MessageHooks, AnEmptyReadIsRememberedOnlyUntilTheSpoolChanges) {
  const std::string input = test::hook_json::pre_tool_use(Common{kSession});
  ASSERT_NE(hook("hook-check", input).out, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a marker this fresh is not trusted yet
  ASSERT_EQ(hook("hook-check", input).out, "");
  const fs::path remembered = veskery() / "me" / ".hooks-read";
  ASSERT_TRUE(fs::exists(remembered));

  ASSERT_TRUE(spool::spool_message("me", "bob", "after the empty read", veskery()).ok());
  auto r = hook("hook-check", input);
  EXPECT_NE(r.out.find("after the empty read"), std::string::npos) << r.out;
  ASSERT_EQ(hook("hook-check", input).out, "") << "settled by the next hook";
  EXPECT_TRUE(pending("me").empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(hook("hook-check", input).out, "");
  // Stored as by a sender whose marker write failed: the marker stays as it was.
  {
    auto conn = spool::open("me", veskery());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'unmarked', strftime('%s', 'now'))").ok());
  }
  EXPECT_EQ(hook("hook-check", input).out, "") << "the unchanged marker is trusted for a while";
  // The remembered read as it looks once the trust period has passed.
  auto text = test::read_text_file(remembered);
  text = text.substr(0, text.rfind(' ')) + " 0\n";
  test::write_text_file(remembered, text);
  r = hook("hook-check", input);
  EXPECT_NE(r.out.find("unmarked"), std::string::npos) << r.out;
}

// Whatever removes the spool's marker (a soft stop at the session's end, a
// setup) leaves hooks nothing to note: the first that then finds nothing makes
// one, a later one notes it, and from then on the hooks skip the spool until
// the marker changes.
TEST_F(MessageHooks, AnEmptyReadWithNoMarkerMakesOneForTheNextHookToNote) {
  const std::string input = test::hook_json::pre_tool_use(Common{kSession});
  ASSERT_NE(hook("hook-check", input).out, "");
  ASSERT_EQ(hook("hook-check", input).out, "") << "settled";
  ASSERT_TRUE(pending("me").empty());
  const fs::path marker = veskery() / "me" / ".has-messages";
  const fs::path remembered = veskery() / "me" / ".hooks-read";
  fs::remove(marker);
  fs::remove(remembered);

  ASSERT_EQ(hook("hook-check", input).out, "");
  EXPECT_TRUE(fs::exists(marker)) << "made by the hook that found nothing";
  // Noted once the marker is old enough to be trusted.
  ASSERT_TRUE(test::eventually([&] {
    EXPECT_EQ(hook("hook-check", input).out, "");
    return fs::exists(remembered);
  })) << "no hook noted the spool as read";
  // Stored as by a sender whose marker write failed: the note holds.
  {
    auto conn = spool::open("me", veskery());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'unmarked', strftime('%s', 'now'))").ok());
  }
  EXPECT_EQ(hook("hook-check", input).out, "") << "the spool is skipped while its marker stays";
  spool::touch_has_messages("me", veskery());
  const auto r = hook("hook-check", input);
  EXPECT_NE(r.out.find("unmarked"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
