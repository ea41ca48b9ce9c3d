// Commands run from a session's shell find the session's perch without an id.
// The session id they take from the environment may be inherited from an
// older session: it must never be written into a perch record.
#include "common/types.hpp"
#include "e2e/hook_fixture.hpp"

namespace vesk {
namespace {

class OwnPerch : public test::HookTest {};

TEST_F(OwnPerch, AStaleSessionVariableFallsBackToTheClaudeProcessWithoutRewritingItsRecord) {
  perch("mine", "listener", "current-session");
  auto e = env();
  e.set.push_back({"VESK_SESSION_ID", "stale-session"});
  const auto r = hook("whoami", "", e);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "mine\n");
  const auto record = types::read_info(veskery() / "mine" / "info.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_id, "current-session");
}

}  // namespace
}  // namespace vesk
