// The live-agent picker offered by SessionStart: one exact line for a fresh
// start the user made, and not a byte for any other session.
#include <string>

#include "e2e/hook_fixture.hpp"

namespace vesk {
namespace {

using test::hook_json::Common;

constexpr const char* kSession = "abcdef01-2345-6789-abcd-ef0123456789";

class AutoPickOffer : public test::HookTest {
 protected:
  void SetUp() override {
    test::write_text_file(project() / ".claude" / "LIVE_AGENT_IDS.json",
                          R"({"version":2,"ids":[{"id":"tosk","last_active":"2026-05-10T14:00:00Z"}],"last_used":"tosk"})");
  }
  test::ChildEnv quiet_env() const {
    auto e = env();
    for (const char* v : {"VESK_HANDOFF_CHILD", "ZNA_TRAMPOLINE_GUARD", "VESK_ECHO_COMMUNE", "VESK_SKIP_RESUME",
                          "CLAUDE_CODE_TEAM_NAME"}) {
      e.unset.push_back(v);
    }
    return e;
  }
  test::RunResult start(const std::string& input, test::ChildEnv e) const {
    return hook("plugin-session-start", input, std::move(e));
  }
};

TEST_F(AutoPickOffer, FreshStartupGetsExactlyTheOfferLine) {
  const auto r = start(test::hook_json::session_start(Common{kSession}, "startup"), quiet_env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
            "\"<zna-live-auto-pick>\\n{\\\"kind\\\":\\\"auto\\\",\\\"id\\\":\\\"tosk\\\"}\\n</zna-live-auto-pick>\"}}\n");
}

TEST_F(AutoPickOffer, NoOtherSessionSeesIt) {
  Common subagent{kSession};
  subagent.agent_type = "psyche";
  auto echo_env = quiet_env();
  echo_env.set.push_back({"VESK_ECHO_COMMUNE", ""});
  const std::pair<const char*, test::RunResult> runs[] = {
      {"resume", start(test::hook_json::session_start(Common{kSession}, "resume"), quiet_env())},
      {"clear without perch", start(test::hook_json::session_start(Common{kSession}, "clear"), quiet_env())},
      {"agent session", start(test::hook_json::session_start(subagent, "startup"), quiet_env())},
      {"echo commune run", start(test::hook_json::session_start(Common{kSession}, "startup"), echo_env)},
      {"not json", start("not json", quiet_env())},
  };
  for (const auto& [name, r] : runs) {
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST_F(AutoPickOffer, ASessionThatAlreadyHasAPerchGetsOnlyItsBlock) {
  perch("alpha", "listener", "old-session");
  const auto r = start(test::hook_json::session_start(Common{kSession}, "startup"), quiet_env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("zna-live-auto-pick"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<vesk-active-perch id=\"alpha\""), std::string::npos) << r.out;
}

TEST_F(AutoPickOffer, AMalformedAgentIdFileIsReadQuietly) {
  test::write_text_file(project() / ".claude" / "LIVE_AGENT_IDS.json", "{not json");
  const auto r = start(test::hook_json::session_start(Common{kSession}, "startup"), quiet_env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\\\"kind\\\":\\\"prompt-new\\\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
