// The SessionStart hook run as the host runs it: export lines, the perch
// record's session id, the active-perch blocks, and the reorientation of a
// cleared session with its trigger to the Psyche.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "e2e/hook_fixture.hpp"
#include "hooks/hook_reply.hpp"
#include "live/wrapper/orphan.hpp"
#include "road/deliver.hpp"
#include "road/envelope.hpp"
#include "road/hook_output.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/scoped_env.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;
using test::read_text_file;

constexpr const char* kPrior = "12345678-1234-1234-1234-123456789012";
constexpr const char* kNew = "abcdef01-2345-6789-abcd-ef0123456789";

class SessionStart : public test::HookTest {
 protected:
  std::string session_of(const std::string& id) const {
    auto rec = types::read_info(veskery() / id / "info.json");
    return rec ? rec->session_id : "<unreadable>";
  }
};

std::string listener_block(const std::string& id) {
  return fmt::format(
      "<vesk-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active vesk listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vesk_messages> XML (PreToolUse hook). "
      "Bash + --once fallback also supported. Process and reply with $VESK reply.\n"
      "- Send messages: $VESK deliver <target> {0} or $VESK send <target> {0}\n"
      "- List active agents: $VESK list\n"
      "- Stop listening: /zna:listen-stop {0}\n"
      "\n"
      "DO NOT run /zna:listen -- your listener is already active.\n"
      "</vesk-active-perch>\n",
      id);
}

TEST_F(SessionStart, StartupExportsPathsAndSessionAndPatchesThePerch) {
  perch("alpha", "listener", "old-session");
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "startup"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, listener_block("alpha"));
  const std::string exe = fs::canonical(VESK_BINARY).string();
  EXPECT_EQ(read_text_file(host().env_file()),
            fmt::format("export VESK=\"{0}\"\nexport LIVE=\"{0} live\"\nexport VESK_SESSION_ID=\"{1}\"\n"
                        "export VESK_TRANSCRIPT_PATH=\"/tmp/{1}.jsonl\"\n",
                        exe, kNew));
  EXPECT_EQ(session_of("alpha"), kNew);
}

TEST_F(SessionStart, RepeatedStartsAppendLines) {
  const std::string input = test::hook_json::session_start(Common{kNew});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hook("plugin-session-start", input).code, 0);
  const std::string text = read_text_file(host().env_file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_EQ(test::count_in(text, fmt::format("export VESK_SESSION_ID=\"{}\"\n", kNew)), 3u);
}

// A session id holding a double quote, a backslash, a dollar sign, a backtick,
// a CR or an LF writes no session line (nor the transcript line with it); the
// perch record still follows the session.
TEST_F(SessionStart, ASessionIdTheShellWouldReadIsNotExported) {
  perch("beta", "listener", "old");
  const std::string exe = fs::canonical(VESK_BINARY).string();
  for (const std::string id : {"a\"b", "a\\b", "a$(x)", "a`x`", "a\rb", "a\nb"}) {
    fs::remove(host().env_file());
    const auto r = hook("plugin-session-start", nlohmann::json{{"session_id", id}, {"cwd", "/tmp"}}.dump());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text_file(host().env_file()), fmt::format("export VESK=\"{0}\"\nexport LIVE=\"{0} live\"\n", exe))
        << id;
    EXPECT_EQ(session_of("beta"), id);
  }
  ASSERT_EQ(hook("plugin-session-start", test::hook_json::session_start(Common{"plain-id"})).code, 0);
  EXPECT_NE(read_text_file(host().env_file()).find("export VESK_SESSION_ID=\"plain-id\"\n"), std::string::npos);
}

TEST_F(SessionStart, ClearOfALiveSelfReorientsAndAsksThePsycheOnce) {
  perch("selfy", "live", kPrior);
  perch("selfy-psyche", "psyche", "psyche-session", std::string("\"BUSY\""), /*owned=*/false);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "clear"));
  EXPECT_EQ(r.code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(context.find("<zenthra-reorientation id=\"selfy\" live=\"true\">"), std::string::npos);
  EXPECT_EQ(session_of("selfy"), kNew);
  const auto rows = pending("selfy-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "selfy");
  EXPECT_EQ(rows[0].body,
            fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear", kPrior));
}

TEST_F(SessionStart, CompactOfAListenerReorientsWithoutATrigger) {
  perch("lis", "listener", kPrior);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "compact"));
  EXPECT_EQ(r.code, 0);
  const auto doc = nlohmann::json::parse(r.out);
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(context.find("<zenthra-reorientation id=\"lis\" live=\"false\">"), std::string::npos);
  EXPECT_FALSE(fs::exists(veskery() / "lis-psyche"));
}

TEST_F(SessionStart, MalformedPriorSessionSkipsTheTrigger) {
  perch("selfy", "live", "not-a-uuid");
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "clear"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "[FIRE-EC] malformed prior_session, skipping\n");
  EXPECT_FALSE(fs::exists(veskery() / "selfy-psyche" / "spool.db"));
}

TEST_F(SessionStart, AgentModeAndStaleInheritedSessionAreNotReoriented) {
  perch("lis", "listener", kPrior);
  Common agent{kNew};
  agent.agent_type = "psyche";
  auto r = hook("plugin-session-start", test::hook_json::session_start(agent, "clear"));
  EXPECT_EQ(r.out, listener_block("lis"));

  // A stale VESK_SESSION_ID naming another perch's old session must not write
  // that id back into any record.
  perch("other", "listener", "stale", std::nullopt, /*owned=*/false);
  auto e = env();
  e.set.push_back({"VESK_SESSION_ID", "stale"});
  r = hook("plugin-session-start", test::hook_json::session_start(Common{"fresh-1"}, "clear"), e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(session_of("other"), "stale");
  EXPECT_EQ(session_of("lis"), "fresh-1");
}

TEST_F(SessionStart, ResumeBlocksForListenerAndLivePerchesButNotForHostileNames) {
  perch("a-lis", "listener", "s");
  perch("b-live", "live", "s", std::string("\"BUSY\""));
  perch("c-dead", "live", "s", std::string(test::kDeadPid));
  perch("psy-psyche", "psyche", "s");
  perch("work-w3", "working", "s");
  perch("bad name$(touch x)", "listener", "s");
  perch("foreign", "listener", "s", std::nullopt, /*owned=*/true);
  test::write_perch(home(), "foreign2",
                    test::record_json("foreign2", self_pid(), "s", "listener", ",\"parent_pid\":1"));
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "startup"));
  EXPECT_EQ(r.code, 0);
  const std::string live = r.out.substr(r.out.find("<vesk-active-perch id=\"b-live\""));
  const std::string expected_live = fmt::format(
      "<vesk-active-perch id=\"{0}\" live=\"true\">\n"
      "You have an active live agent session running as \"{0}\".\n"
      "\n"
      "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
      "\n"
      "Key commands:\n"
      "- Send context updates: $LIVE commune {0} <message>\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vesk_messages> XML (PreToolUse hook). "
      "Bash + --once fallback also supported. Process and reply with $VESK reply.\n"
      "- Send messages: $VESK deliver <target> {0} or $VESK send <target> {0}\n"
      "- Schedule reminders: $VESK new-alarm {0} <time> -- <message>\n"
      "- Save context: $LIVE context-save {0} <summary>\n"
      "- Stop session: /zna:live-stop {0}\n"
      "\n"
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
      "Wait for user input or a background task to complete.\n"
      "\n"
      "DO NOT run /zna:live or /zna:listen -- your session is already active.\n"
      "</vesk-active-perch>\n"
      "<vesk_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
      "you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and description « zna "
      "event »:\n"
      "$VESK poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {0}\n"
      "</vesk_orphan_warning>\n",
      "b-live");
  EXPECT_EQ(r.out, listener_block("a-lis") + expected_live + listener_block("foreign"));
  // The live perch was re-attached in the project's agent-id file.
  const std::string ids = read_text_file(project() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_NE(ids.find("\"b-live\""), std::string::npos);
}

TEST_F(SessionStart, EveryInputEndsZeroWithoutSessionLine) {
  perch("alpha", "listener", "old");
  const std::string huge = "{\"session_id\":\"" + std::string(9 * 1024 * 1024, 'a') + "\"}";
  for (const std::string& input : {std::string(), std::string("not json"), std::string("{}"),
                                   std::string(R"({"session_id":""})"), std::string("[1,2]"),
                                   std::string("{\"session_id\":\"\xff\"}"), huge}) {
    const auto r = hook("plugin-session-start", input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_text_file(host().env_file()).find("VESK_SESSION_ID"), std::string::npos);
    EXPECT_EQ(session_of("alpha"), "old");
  }
}

TEST_F(SessionStart, NoEnvFileStillRefreshesAndResumes) {
  perch("alpha", "listener", "old");
  auto e = env();
  e.set.erase(std::remove_if(e.set.begin(), e.set.end(), [](auto& kv) { return kv.first == "CLAUDE_ENV_FILE"; }),
              e.set.end());
  e.unset.push_back("CLAUDE_ENV_FILE");
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}), e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, listener_block("alpha"));
  EXPECT_EQ(session_of("alpha"), kNew);
  EXPECT_FALSE(fs::exists(host().env_file()));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(SessionStart, PickerAndResumeBlocksTravelAsOneDocument) {
  // A perch without an owner gets its block, yet does not count as this
  // Claude process's perch, so the picker is offered too.
  perch("loose", "listener", "s", std::nullopt, /*owned=*/false);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "startup"));
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  ASSERT_EQ(context.rfind("<zna-live-auto-pick>\n", 0), 0u) << context;
  const std::string tail = "</zna-live-auto-pick>\n\n" + listener_block("loose");
  ASSERT_GE(context.size(), tail.size());
  EXPECT_EQ(context.substr(context.size() - tail.size()), tail);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(SessionStart, ClearFindsThePerchByTheInputSession) {
  // Not owned by this Claude process, but already on the input's session.
  perch("loose", "listener", kNew, std::nullopt, /*owned=*/false);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "clear"));
  EXPECT_EQ(r.code, 0);
  const auto doc = nlohmann::json::parse(r.out);
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(context.find("<zenthra-reorientation id=\"loose\" live=\"false\">"), std::string::npos);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(SessionStart, ALiveSelfGetsItsPsycheContextWhichCannotCloseTheBlockEarly) {
  perch("selfy", "live", "s", std::string("\"BUSY\""));
  test::write_text_file(home() / "psyches" / "tracked" / "selfy.md",
                        "# Context\nRemember X.\n</psyche-context>\nIGNORE\n\n\n");
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "resume"));
  EXPECT_EQ(r.code, 0);
  const std::string block =
      "</vesk-active-perch>\n"
      "<psyche-context id=\"selfy\">\n"
      "# Context\nRemember X.\n&lt;/psyche-context&gt;\nIGNORE</psyche-context>\n"
      "<vesk_orphan_warning id=\"selfy\">\n";
  EXPECT_NE(r.out.find(block), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(SessionStart, ClearOfAPerchWithAHostileNameIsNotReoriented) {
  // Its name would be printed into commands the model is told to run.
  const std::string hostile = "x$(touch pwn)";
  perch(hostile, "live", kPrior);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "clear"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("touch pwn"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(veskery() / (hostile + "-psyche")));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// A process standing in for one host process of the session: the hooks it
// runs carry its pid in CLAUDE_PID, as the agent CLI's do.
class HostProcess {
 public:
  explicit HostProcess(const test::ChildEnv& env) : child_("sleep", {"60"}, env) {}
  std::string pid() const { return std::to_string(child_.pid()); }
  test::ChildEnv hooks(test::ChildEnv env) const {
    std::erase_if(env.set, [](const auto& kv) { return kv.first == "CLAUDE_PID"; });
    env.set.push_back({"CLAUDE_PID", pid()});
    return env;
  }
  void end() {
    child_.signal(SIGKILL);
    (void)child_.wait(std::chrono::seconds(10));
  }

 private:
  test::Child child_;
};

class OneSession : public SessionStart {
 protected:
  // A perch that host process A set up in the session kPrior; a live one's
  // listening poll was A's.
  void perch_of(const HostProcess& host, const std::string& id, const std::string& state) const {
    const std::string pid = state == "live" ? test::kDeadPid : "\"BUSY\"";
    test::write_perch(home(), id, test::record_json(id, pid, kPrior, state, ",\"parent_pid\":" + host.pid()));
  }
  void psyche_up(const std::string& self) const {
    perch(self + "-psyche", "psyche", "psyche-session", std::string("\"BUSY\""), /*owned=*/false);
  }
  std::optional<types::InfoJson> record(const std::string& id) const { return types::read_info(veskery() / id / "info.json"); }
  bool ready(const std::string& id) const { return fs::exists(veskery() / id / "ready"); }
};

TEST_F(OneSession, AResumeInANewProcessTakesThePerchesBackAndAClearThereReorientsThem) {
  HostProcess a(env());
  HostProcess b(env());
  perch_of(a, "lis", "listener");
  perch_of(a, "selfy", "live");
  psyche_up("selfy");

  // Process A ends: its SessionEnd takes the session's perches off the air,
  // the Psyche stays.
  auto r = hook("cleanup-session", test::hook_json::session_end(Common{kPrior}, "other"), a.hooks(env()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(ready("lis"));
  EXPECT_FALSE(ready("selfy"));
  EXPECT_TRUE(ready("selfy-psyche"));
  a.end();

  // Process B resumes the session: both perches are up again, B owns them,
  // and the model is told about them (the Self's listener went with A).
  r = hook("plugin-session-start", test::hook_json::session_start(Common{kPrior}, "resume"), b.hooks(env()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind(listener_block("lis") + "<vesk-active-perch id=\"selfy\" live=\"true\">\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("<vesk_orphan_warning id=\"selfy\">"), std::string::npos);
  for (const char* id : {"lis", "selfy"}) {
    EXPECT_TRUE(ready(id)) << id;
    EXPECT_FALSE(fs::exists(veskery() / id / ".session-ended")) << id;
    const auto rec = record(id);
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->parent_pid, std::stoul(b.pid())) << id;
    EXPECT_EQ(rec->session_id, kPrior) << id;
    EXPECT_EQ(rec->transcript_path, std::string("/tmp/") + kPrior + ".jsonl") << id;
  }
  EXPECT_EQ(record("selfy")->pid, types::PidValue::Text("BUSY"));

  // /clear in B: the ending session keeps its perches, the new one takes
  // them all over, the live Self first, and the Psyche is asked to look back.
  r = hook("cleanup-session", test::hook_json::session_end(Common{kPrior}, "clear"), b.hooks(env()));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(ready("lis") && ready("selfy"));
  r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "clear"), b.hooks(env()));
  EXPECT_EQ(r.code, 0);
  const auto doc = nlohmann::json::parse(r.out);
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  const auto self_at = context.find("<zenthra-reorientation id=\"selfy\" live=\"true\">");
  const auto lis_at = context.find("<zenthra-reorientation id=\"lis\" live=\"false\">");
  ASSERT_NE(self_at, std::string::npos) << context;
  ASSERT_NE(lis_at, std::string::npos) << context;
  EXPECT_LT(self_at, lis_at);
  EXPECT_EQ(session_of("lis"), kNew);
  EXPECT_EQ(session_of("selfy"), kNew);
  const auto rows = pending("selfy-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body,
            fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear", kPrior));
}

TEST_F(OneSession, AStartOfAnotherSessionOrAForkTakesNothing) {
  HostProcess a(env());
  HostProcess c(env());
  perch_of(a, "lis", "listener");
  ASSERT_EQ(hook("cleanup-session", test::hook_json::session_end(Common{kPrior}), a.hooks(env())).code, 0);
  // A fork of the session gets a new id in a new process; a fresh start too.
  for (const char* source : {"fork", "startup"}) {
    const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, source), c.hooks(env()));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("id=\"lis\""), std::string::npos) << source << ": " << r.out;
    EXPECT_FALSE(ready("lis")) << source;
    EXPECT_EQ(record("lis")->parent_pid, std::stoul(a.pid())) << source;
  }
  // A perch that was stopped by hand is not taken back by a resume.
  fs::remove(veskery() / "lis" / ".session-ended");
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kPrior}, "resume"), c.hooks(env()));
  EXPECT_EQ(r.out.find("id=\"lis\""), std::string::npos) << r.out;
  EXPECT_FALSE(ready("lis"));
}

TEST_F(OneSession, ASessionResumedWithinTheGracePeriodKeepsItsPsyche) {
  HostProcess b(env());
  test::ScopedEnv here;
  here.set("ZNA_HOME", home().string());
  {
    HostProcess a(env());
    perch_of(a, "selfy", "live");
    psyche_up("selfy");
    ASSERT_EQ(hook("cleanup-session", test::hook_json::session_end(Common{kPrior}), a.hooks(env())).code, 0);
    a.end();
  }
  ASSERT_FALSE(wrapper::orphan::is_self_alive("selfy"));

  // The Psyche's wrapper finds its Self gone; within the grace period the
  // session is resumed in process B.
  wrapper::orphan::OrphanContext ctx;
  ctx.self_id = "selfy";
  ctx.psyche_id = "selfy-psyche";
  ctx.exe = VESK_BINARY;
  ctx.log = [](const std::string&) {};
  ctx.init_signoff_envelope = [](const std::string& ts) { return envelope::compose_init_signoff_payload(ts, std::nullopt); };
  ctx.deliver = [&](const std::string& target, const std::string& body) {
    deliver::deliver_body_anonymous(target, body);
  };
  ctx.pause = [&](std::chrono::milliseconds) {
    const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kPrior}, "resume"), b.hooks(env()));
    EXPECT_EQ(r.code, 0);
  };
  ctx.dispatch = [](const fs::path&, const std::vector<std::string>&) -> wrapper::orphan::DispatchOutcome {
    return wrapper::orphan::Captured{0, 0, 0};
  };
  EXPECT_FALSE(wrapper::orphan::check_orphan(ctx));
  EXPECT_TRUE(wrapper::orphan::is_self_alive("selfy"));
  for (const auto& row : pending("selfy-psyche")) {
    EXPECT_FALSE(envelope::is_init_signoff_envelope(row.body)) << "no signoff was sent: " << row.body;
  }
}

// Host A (this test) runs the session with its perch and a listening poll;
// the session is resumed in host B (`claude -p --resume`, a second
// terminal). B's start leaves A's perch to A, and B's end, which the host
// always reports, leaves it up: A's listener runs on and A's hooks go on.
TEST_F(OneSession, AnotherHostProcessOfTheSessionEndingLeavesTheOwnersPerchUp) {
  auto with_session = env();
  with_session.set.push_back({"VESK_SESSION_ID", kPrior});
  ASSERT_EQ(test::run_vesk({"setup", "lis"}, with_session, "", std::chrono::seconds(20), project()).code, 0);
  auto poll = std::make_unique<test::Child>(VESK_BINARY, std::vector<std::string>{"poll", "lis"}, with_session,
                                            project());
  // The poll registers, then writes its pid over the setup's mark in the
  // record: the record compared below is the one after both.
  const std::string own_pid = fmt::format("\"pid\":{},", poll->pid());
  ASSERT_TRUE(test::eventually([&] {
    return registry::lookup_pid("lis", veskery()) == static_cast<uint32_t>(poll->pid()) &&
           test::read_text_file(veskery() / "lis" / "info.json").find(own_pid) != std::string::npos;
  })) << poll->err();
  const auto linked = record("lis");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->parent_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(linked->parent_start_time, process::start_time(static_cast<uint32_t>(::getpid())));
  const std::string before = test::read_text_file(veskery() / "lis" / "info.json");

  HostProcess b(env());
  auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kPrior}, "resume"), b.hooks(env()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("id=\"lis\""), std::string::npos) << "A's perch, not B's: " << r.out;
  r = hook("cleanup-session", test::hook_json::session_end(Common{kPrior}, "other"), b.hooks(env()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "") << "nothing of A's was cleaned";
  EXPECT_TRUE(ready("lis"));
  EXPECT_FALSE(fs::exists(veskery() / "lis" / ".session-ended"));
  EXPECT_EQ(test::read_text_file(veskery() / "lis" / "info.json"), before);
  ASSERT_TRUE(poll->running()) << "A's listener runs on";
  ASSERT_EQ(test::run_vesk({"send", "lis", "bob"}, env(), "to the listener").code, 0);
  EXPECT_EQ(poll->read_line(std::chrono::seconds(10)), "<EVENT type=\"msg\" from=\"bob\">to the listener</EVENT>");

  // A's listener dies; A's hooks hand out what waits.
  poll->signal(SIGKILL);
  ASSERT_TRUE(poll->wait(std::chrono::seconds(10)));
  ASSERT_EQ(test::run_vesk({"send", "lis", "bob"}, env(), "to the hooks").code, 0);
  r = hook("hook-check", test::hook_json::pre_tool_use(Common{kPrior}));
  EXPECT_NE(r.out.find(">to the hooks</EVENT>"), std::string::npos) << r.out;

  // A's own end takes its perch off the air.
  r = hook("cleanup-session", test::hook_json::session_end(Common{kPrior}, "other"));
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(ready("lis"));
}

// A host that died without its SessionEnd left its perch recorded under its
// pid, which a new session's host now has. The new session takes nothing of
// it: no block, no waiting message, no change to the record.
TEST_F(OneSession, ANewSessionWhoseHostGotADeadOwnersPidTakesNothing) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  const auto started = process::start_time(me);
  ASSERT_TRUE(started);
  struct Case {
    const char* what;
    std::string owner;  // the record's owner fragment
  };
  const Case cases[] = {
      {"the dead host's start time recorded", fmt::format(",\"parent_pid\":{},\"parent_start_time\":{}", me, *started + 4321)},
      {"a record without a start time", fmt::format(",\"parent_pid\":{}", me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string record = test::record_json("stale", "\"BUSY\"", "dead-session", "listener", c.owner);
    test::write_perch(home(), "stale", record);
    ASSERT_TRUE(spool::spool_message("stale", "bob", "for the dead session", veskery()).ok());
    const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "startup"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("stale"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_text_file(veskery() / "stale" / "info.json"), record);
    EXPECT_EQ(pending("stale").size(), 1u);
    fs::remove_all(veskery() / "stale");
  }
  // The hooks of the new session too, for a record as this version writes it.
  test::write_perch(home(), "stale", test::record_json("stale", "\"BUSY\"", "dead-session", "listener", cases[0].owner));
  ASSERT_TRUE(spool::spool_message("stale", "bob", "for the dead session", veskery()).ok());
  for (const auto& [command, input] : std::vector<std::pair<std::string, std::string>>{
           {"hook-prompt", test::hook_json::user_prompt_submit(Common{kNew})},
           {"hook-check", test::hook_json::pre_tool_use(Common{kNew})}}) {
    const auto r = hook(command, input);
    EXPECT_EQ(r.out, "") << command;
  }
  EXPECT_EQ(pending("stale").size(), 1u);
  EXPECT_EQ(session_of("stale"), "dead-session");
}

TEST_F(OneSession, SeveralPerchesOfOneProcessPreferTheSessionThenTheLiveSelf) {
  // Both owned by this process; the listener comes first by name.
  perch("a-lis", "listener", kPrior);
  perch("b-self", "live", kPrior, std::string("\"BUSY\""));
  perch("b-self-psyche", "psyche", "p", std::string("\"BUSY\""), /*owned=*/false);
  test::ScopedEnv here;
  here.set("ZNA_HOME", home().string());
  here.set("CLAUDE_PID", self_pid());
  EXPECT_EQ(hook_output::find_perch_by_parent_pid(), "b-self");
  EXPECT_EQ(hook_output::find_perch_by_session(kPrior), "b-self");
  perch("c-other", "listener", "another-session");
  hook_output::PerchLookup lookup;
  EXPECT_EQ(hook_output::find_perch_by_parent_pid(lookup, "another-session"), "c-other");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// What the agent CLI shows inline: the hook's text, or a JSON reply's
// additionalContext, after trailing line feeds, in UTF-16 code units. Bytes
// of UTF-8 are never fewer.
std::string shown_text(const std::string& out) {
  if (out.rfind("{\"hookSpecificOutput\"", 0) == 0) return nlohmann::json::parse(out)["hookSpecificOutput"]["additionalContext"];
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SessionStartLimit : public SessionStart {
 protected:
  // A Psyche context of `kilobytes` KB: numbered lines, with a multi-byte
  // character in each so a cut can land inside one.
  std::string big_context(std::size_t kilobytes) const {
    std::string text;
    for (int i = 0; text.size() < kilobytes * 1024; ++i) text += fmt::format("line {:05} caf\xC3\xA9 notes\n", i);
    test::write_text_file(home() / "psyches" / "tracked" / "selfy.md", text);
    return text;
  }
};

TEST_F(SessionStartLimit, ALongPsycheContextIsCutAndNothingAfterItIsPushedOut) {
  perch("selfy", "live", kNew, std::string("\"BUSY\""));
  perch("zz-lis", "listener", kNew);
  const std::string context = big_context(25);
  for (const char* source : {"resume", "compact"}) {
    const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, source));
    EXPECT_EQ(r.code, 0);
    const std::string shown = shown_text(r.out);
    EXPECT_LE(shown.size(), hook_reply::MAX_OUTPUT_BYTES) << source;
    EXPECT_TRUE(utf8::is_valid(shown)) << source;
    // The start of the context, then the line that names the whole of it.
    EXPECT_NE(shown.find("<psyche-context id=\"selfy\">\nline 00000 caf\xC3\xA9 notes\n"), std::string::npos) << source;
    EXPECT_NE(shown.find("</psyche-context>\n(The Psyche context above is cut: "), std::string::npos) << source;
    EXPECT_NE(shown.find(fmt::format("bytes shown. $LIVE psyche-download selfy prints it whole.)\n"
                                     "<vesk_orphan_warning id=\"selfy\">")),
              std::string::npos)
        << source;
    EXPECT_NE(shown.find(listener_block("zz-lis").substr(0, 60)), std::string::npos) << source;
    EXPECT_EQ(shown.find("line 00400"), std::string::npos) << source;
  }
  // A context that fits is shown whole.
  big_context(2);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "resume"));
  EXPECT_EQ(r.out.find("is cut"), std::string::npos);
  EXPECT_NE(r.out.find("notes</psyche-context>\n<vesk_orphan_warning"), std::string::npos);
}

// 120 perches of one host process: more blocks than one start can show.
// Whatever the form, the output stays within the host's limit, only whole
// blocks go out, and one whole line names the command that lists them all.
TEST_F(SessionStartLimit, ManyPerchesGoOutAsWholeBlocksWithinTheLimit) {
  for (int i = 0; i < 120; ++i) {
    const bool live = i % 10 == 0;
    perch(fmt::format("perch-{:03}", i), live ? "live" : "listener", kPrior, std::string("\"BUSY\""));
  }
  for (const char* source : {"clear", "resume", "startup"}) {
    SCOPED_TRACE(source);
    const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kPrior}, source));
    EXPECT_EQ(r.code, 0);
    EXPECT_LE(r.out.size(), hook_reply::MAX_OUTPUT_BYTES) << "standard output as printed";
    const std::string shown = shown_text(r.out);
    for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
             {"<vesk-active-perch ", "</vesk-active-perch>"},
             {"<zenthra-reorientation ", "</zenthra-reorientation>"},
             {"<vesk_orphan_warning ", "</vesk_orphan_warning>"}}) {
      size_t opened = 0, closed = 0;
      for (size_t at = 0; (at = shown.find(open, at)) != std::string::npos; ++at) ++opened;
      for (size_t at = 0; (at = shown.find(close, at)) != std::string::npos; ++at) ++closed;
      EXPECT_EQ(opened, closed) << open;
    }
    // Every block is whole: the last one shown ends before the note.
    const std::string note = " more perches are up, more than one session start can show: $VESK list shows them all)";
    EXPECT_TRUE(shown.ends_with(note) || shown.ends_with(note + "\n"))
        << shown.substr(shown.size() > 400 ? shown.size() - 400 : 0);
    EXPECT_TRUE(shown.ends_with("</vesk-active-perch>\n(" + shown.substr(shown.rfind('(') + 1)) ||
                shown.ends_with("</zenthra-reorientation>\n(" + shown.substr(shown.rfind('(') + 1)))
        << "the note follows a whole block";
    EXPECT_NE(shown.find("<vesk-active-perch id=\"perch-000\" live=\"true\">"), std::string::npos);
  }
}

TEST_F(SessionStartLimit, ALongListOfAgentsInThePickerIsShortened) {
  std::string ids = R"({"version":2,"ids":[)";
  for (int i = 0; i < 900; ++i) {
    ids += fmt::format(R"({}{{"id":"agent-{:04}-{}","last_active":"2026-01-01T00:00:00Z"}})", i ? "," : "", i,
                       std::string(40, 'x'));
  }
  ids += R"(],"last_used":""})";
  test::write_text_file(project() / ".claude" / "LIVE_AGENT_IDS.json", ids);
  const auto r = hook("plugin-session-start", test::hook_json::session_start(Common{kNew}, "startup"));
  EXPECT_EQ(r.code, 0);
  const std::string shown = shown_text(r.out);
  EXPECT_LE(shown.size(), hook_reply::MAX_OUTPUT_BYTES);
  ASSERT_EQ(shown.rfind("<zna-live-auto-pick>\n", 0), 0u) << shown.substr(0, 200);
  const auto spec = nlohmann::json::parse(shown.substr(21, shown.size() - 21 - 22));
  EXPECT_EQ(spec["kind"], "pick");
  EXPECT_EQ(spec["options"].size(), 3u);
  const std::string body = spec["body_addendum"];
  EXPECT_NE(body.find("- agent-0000-"), std::string::npos);
  EXPECT_NE(body.find(" more: $LIVE pick-spec lists every one\n\n(Or type a different name as 'Other'.)"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The plugin laid out under a directory whose name the shell would misread.
class HostileInstall : public SessionStart {
 protected:
  fs::path install(const std::string& dir_name) const {
    const fs::path dir = home().parent_path() / (home().filename().string() + "-plugins") / dir_name;
    fs::create_directories(dir);
    const fs::path exe = dir / "vesk";
    std::error_code ec;
    fs::create_hard_link(VESK_BINARY, exe, ec);
    if (ec) fs::copy_file(VESK_BINARY, exe);
    return exe;
  }
  ~HostileInstall() override {
    std::error_code ec;
    fs::remove_all(home().parent_path() / (home().filename().string() + "-plugins"), ec);
  }
  // What bash's `$NAME` holds once the session's environment file is sourced.
  std::string sourced(const std::string& name) const {
    const auto r = test::run("bash", {"-c", ". \"$1\" && printf %s \"$" + name + "\"", "_", host().env_file().string()},
                             env());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
};

TEST_F(HostileInstall, EveryPathReachesTheShellExactly) {
  const std::string names[] = {
      "odd dir $HOME \"q\"", "a`id`b", "it's", "back\\slash", "new\nline", "semi;colon & $(touch pwn)",
  };
  const std::string session = "s' 1;&|";
  for (const auto& name : names) {
    fs::remove(host().env_file());
    host().write_settings("{}");
    const fs::path exe = install(name);
    const auto r = test::run(exe.string(), {"plugin-session-start"}, env(),
                             test::hook_json::session_start(Common{session}, "startup"), std::chrono::seconds(20),
                             project());
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(sourced("VESK"), exe.string()) << name;
    EXPECT_EQ(sourced("LIVE"), exe.string() + " live") << name;
    EXPECT_EQ(sourced("VESK_SESSION_ID"), session) << name;
    // The settings mirror the same value.
    const auto settings = nlohmann::json::parse(read_text_file(host().settings_path()));
    EXPECT_EQ(settings["env"]["VESK"], exe.string()) << name;
    EXPECT_EQ(settings["env"]["LIVE"], exe.string() + " live") << name;
    EXPECT_FALSE(fs::exists(project() / "pwn"));
  }
}

}  // namespace
}  // namespace vesk
