/*
 * Tests the auto-pick gate, which decides whether session start emits an auto-pick block. It
 * decides from three inputs: an environment snapshot of switches, the hook input's source and
 * agent_type, and whether a perch is active. A parameterized table covers the decision. Separate
 * tests check lenient input parsing, that a variable's mere presence sets a switch, and how the
 * block is wrapped.
 */
#include "hooks/auto_pick.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vesk::auto_pick {
namespace {

struct GateRow {
  const char* name;
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
  AutoPickEnvSnapshot env;
  bool active_perch;
  bool emit;
};

// Each helper builds a snapshot with only the named switches true, using designated initializers;
// none() leaves them all false.
AutoPickEnvSnapshot none() { return {}; }
AutoPickEnvSnapshot handoff() { return {.handoff_child = true}; }
AutoPickEnvSnapshot guard() { return {.trampoline_guard = true}; }
AutoPickEnvSnapshot both_switches() { return {.handoff_child = true, .trampoline_guard = true}; }
AutoPickEnvSnapshot echo() { return {.echo_commune = true}; }
AutoPickEnvSnapshot skip() { return {.skip_resume = true}; }
AutoPickEnvSnapshot team() { return {.team_name = true}; }

class AutoPickGate : public testing::TestWithParam<GateRow> {};

TEST_P(AutoPickGate, Decides) {
  const auto& r = GetParam();
  EXPECT_EQ(auto_pick::should_emit_auto_pick(r.env, {r.source, r.agent_type}, r.active_perch), r.emit);
}

// Only source exactly "startup", with no agent_type at all, no switch and no active perch, emits.
// Lower case is required, and an empty agent_type blocks just as a present one does. Any single
// blocker is enough, so rows combining two also expect false. Each row's name becomes its test
// name, so names must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    DecisionTable, AutoPickGate,
    testing::Values(GateRow{"startup", "startup", std::nullopt, none(), false, true},
                    GateRow{"clear", "clear", std::nullopt, none(), false, false},
                    GateRow{"compact", "compact", std::nullopt, none(), false, false},
                    GateRow{"resume", "resume", std::nullopt, none(), false, false},
                    GateRow{"no_source", std::nullopt, std::nullopt, none(), false, false},
                    GateRow{"empty_source", "", std::nullopt, none(), false, false},
                    GateRow{"upper_case", "STARTUP", std::nullopt, none(), false, false},
                    GateRow{"psyche", "startup", "psyche", none(), false, false},
                    GateRow{"subagent", "startup", "haiku", none(), false, false},
                    GateRow{"empty_agent_type", "startup", "", none(), false, false},
                    GateRow{"handoff_child", "startup", std::nullopt, handoff(), false, false},
                    GateRow{"trampoline_guard", "startup", std::nullopt, guard(), false, false},
                    GateRow{"both_switches", "startup", std::nullopt, both_switches(), false, false},
                    GateRow{"echo_commune", "startup", std::nullopt, echo(), false, false},
                    GateRow{"skip_resume", "startup", std::nullopt, skip(), false, false},
                    GateRow{"team", "startup", std::nullopt, team(), false, false},
                    GateRow{"active_perch", "startup", std::nullopt, none(), true, false},
                    GateRow{"psyche_and_handoff", "startup", "psyche", handoff(), false, false},
                    GateRow{"clear_with_perch", "clear", std::nullopt, none(), true, false},
                    GateRow{"echo_with_perch", "startup", std::nullopt, echo(), true, false}),
    [](const testing::TestParamInfo<GateRow>& info) { return std::string(info.param.name); });

TEST(AutoPickInput, ReadsSourceAndAgentTypeLeniently) {
  struct Case {
    const char* input;
    std::optional<std::string> source, agent_type;
  };
  // A source given twice reads as absent. So do a null or non-string value, text that is not JSON,
  // and a document that is not an object.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {R"({"source":"startup"})", "startup", std::nullopt},
      {R"({"source":"startup","agent_type":"psyche"})", "startup", "psyche"},
      {R"({"source":null,"agent_type":null,"other":[1]})", std::nullopt, std::nullopt},
      {R"({"source":"startup","source":"startup"})", std::nullopt, std::nullopt},
      {R"({"source":7})", std::nullopt, std::nullopt},
      {R"(["startup"])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = auto_pick::parse_auto_pick_source_input(hook_input::Parsed(c.input));
    EXPECT_EQ(got.source, c.source) << c.input;
    EXPECT_EQ(got.agent_type, c.agent_type) << c.input;
  }
}

TEST(AutoPickEnv, PresenceAloneCounts) {
  test::ScopedEnv env;
  // All five switches are cleared first, so the runner's own environment cannot decide the first
  // expectation.
  for (const char* v : {"VESK_HANDOFF_CHILD", "ZNA_TRAMPOLINE_GUARD", "VESK_ECHO_COMMUNE", "VESK_SKIP_RESUME",
                        "CLAUDE_CODE_TEAM_NAME"}) {
    env.unset(v);
  }
  EXPECT_TRUE(auto_pick::should_emit_auto_pick(auto_pick::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
  // Set to the empty string, the variable still counts, because capture checks presence and not
  // value.
  env.set("VESK_ECHO_COMMUNE", "");
  const auto snap = AutoPickEnvSnapshot::capture();
  EXPECT_TRUE(snap.echo_commune);
  EXPECT_FALSE(snap.handoff_child || snap.trampoline_guard || snap.skip_resume || snap.team_name);
  EXPECT_FALSE(auto_pick::should_emit_auto_pick(snap, {"startup", std::nullopt}, false));
}

TEST(AutoPickBlock, WrapsTheSpec) {
  EXPECT_EQ(auto_pick::auto_pick_block(R"({"a":1})"), "<zna-live-auto-pick>\n{\"a\":1}\n</zna-live-auto-pick>");
  // An empty spec still gives both tags, with an empty line between them.
  EXPECT_EQ(auto_pick::auto_pick_block(""), "<zna-live-auto-pick>\n\n</zna-live-auto-pick>");
}

}  // namespace
}  // namespace vesk::auto_pick
