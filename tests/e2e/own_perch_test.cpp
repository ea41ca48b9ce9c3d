// Commands run from a session's shell find the session's perch without an id.
// The session id they take from the environment may be inherited from an
// older session: it must never be written into a perch record. And the hooks
// take a perch's messages only in the host process that owns it, by its pid
// and start time, or once that one has ended: never by a pid alone.
#include <nlohmann/json.hpp>

#include "common/types.hpp"
#include "e2e/hook_fixture.hpp"
#include "road/spool.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

class OwnPerch : public test::HookTest {
 protected:
  // The record's keys naming `pid` as its owner, with its start time as
  // given (none: a record of an older version).
  static std::string owner(pid_t pid, std::optional<uint64_t> start) {
    std::string keys = ",\"parent_pid\":" + std::to_string(pid);
    if (start) keys += ",\"parent_start_time\":" + std::to_string(*start);
    return keys;
  }
  static uint64_t start_of(pid_t pid) { return process::start_time(static_cast<uint32_t>(pid)).value_or(0); }

  // The host's environment for a hook of the host process `pid`.
  test::ChildEnv host_env(pid_t pid) const {
    auto e = env();
    for (auto& [name, value] : e.set) {
      if (name == "CLAUDE_PID") value = std::to_string(pid);
    }
    return e;
  }

  std::string prompt_hook(const std::string& session, pid_t host) const {
    const auto r = hook("hook-prompt", test::hook_json::user_prompt_submit(Common{session}), host_env(host));
    EXPECT_EQ(r.code, 0);
    return r.out;
  }
};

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

// `claude -p --resume S` beside the open session S: a second host process of
// the session runs its hooks while the owner runs.
TEST_F(OwnPerch, ASecondProcessOfTheSessionTakesNothingWhileTheOwnerRuns) {
  test::Child owner_host("sleep", {"60"}, env());
  test::write_perch(home(), "shared", test::record_json("shared", "\"BUSY\"", "S", "listener",
                                                  owner(owner_host.pid(), start_of(owner_host.pid()))));
  ASSERT_TRUE(spool::spool_message("shared", "bob", "for the owner", veskery()).ok());
  EXPECT_EQ(prompt_hook("S", ::getpid()), "") << "the second process";
  EXPECT_EQ(pending("shared").size(), 1u);
  const std::string out = prompt_hook("S", owner_host.pid());
  EXPECT_NE(out.find(">for the owner</EVENT>"), std::string::npos) << out;
}

// A host process that got the pid of a perch's owner, which ended: a record
// without a start time (an older version's), or one whose start time is
// another process's, names it no more than any other. Its hooks take nothing
// and the record keeps its session; the session's own hooks still do.
TEST_F(OwnPerch, AStrangersPerchIsNeverTakenByItsOwnersPidAlone) {
  struct Case {
    const char* what;
    std::optional<uint64_t> start;
  };
  for (const auto& c : {Case{"no start time", std::nullopt}, Case{"another start time", start_of(::getpid()) + 1}}) {
    SCOPED_TRACE(c.what);
    const std::string record = test::record_json("stranger", "\"BUSY\"", "old-session", "listener", owner(::getpid(), c.start));
    test::write_perch(home(), "stranger", record);
    ASSERT_TRUE(spool::spool_message("stranger", "bob", "for the old session", veskery()).ok());
    EXPECT_EQ(prompt_hook("new-session", ::getpid()), "");
    EXPECT_EQ(test::read_text_file(veskery() / "stranger" / "info.json"), record);
    EXPECT_EQ(pending("stranger").size(), 1u);
    fs::remove_all(veskery() / "stranger");
  }
  // The old session's own hooks, in a new process once its owner ended.
  test::write_perch(home(), "old", test::record_json("old", "\"BUSY\"", "old-session", "listener",
                                               owner(test::reaped_pid(), std::nullopt)));
  ASSERT_TRUE(spool::spool_message("old", "bob", "for the old session", veskery()).ok());
  EXPECT_NE(prompt_hook("old-session", ::getpid()).find("for the old session"), std::string::npos);
}

// The owner's start time is a key the record gained later, after all the
// others: a value of another type leaves the record readable, as one without it.
TEST_F(OwnPerch, ARecordWithAStartTimeOfAnotherTypeIsStillListed) {
  for (const char* value : {"\"12345\"", "-5"}) {
    const std::string id = std::string("odd") + (value[0] == '-' ? "n" : "s");
    test::write_perch(home(), id, test::record_json(id, "\"BUSY\"", "s-" + id, "listener",
                                              std::string(",\"parent_pid\":7,\"parent_start_time\":") + value));
  }
  const auto r = test::run_vesk({"list", "--all"}, env(), "", std::chrono::seconds(20), project());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("odds"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("oddn"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
