// cleanup-session and hook-idle run as the real executable on perches laid
// out by hand.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/process.hpp"
#include "e2e/hook_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;
using test::write_text_file;

class CleanupSession : public test::HookTest {};

std::string cleaned(const std::string& id) {
  return "\x1b[36m✖ CLEANED:" + id + " (session cleanup)\x1b[0m\n";
}

TEST_F(CleanupSession, EndsSoftStopsOrRemovesAsTheStateSays) {
  // A process of this tool serving the listener's perch, recorded as its
  // pid: it is ended first.
  test::Child victim(VESK_BINARY, {"send", "a-lis"}, env());
  const std::string victim_pid = std::to_string(victim.pid());
  // A reused pid: a process of this tool that serves another perch.
  test::Child bystander(VESK_BINARY, {"send", "nobody"}, env());
  const fs::path reused = perch("g-reused", "listener", "sess-Z", std::to_string(bystander.pid()));
  const fs::path lis = perch("a-lis", "listener", "sess-Z", victim_pid);
  for (const char* name : {"poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/b.txt", "inbox/c.MSG"}) {
    write_text_file(lis / name, "x");
  }
  const fs::path psy = perch("b-psyche", "psyche", "sess-Z");
  const fs::path work = perch("c-work", "working", "sess-Z");
  const fs::path broken = test::write_perch(home(), "d-broken", "{\"session_id\":\"sess-Z\",\"state\":7}");
  // A recorded pid that is not this tool's process is never signalled.
  const fs::path mine = perch("e-live", "live", "sess-Z", self_pid());
  const fs::path other = perch("f-other", "listener", "sess-B");
  write_text_file(home() / "veskery" / ".session-cache", "{}");

  const auto r = test::run_vesk({"cleanup-session", "sess-Z"}, env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cleaned("a-lis") + cleaned("c-work") + cleaned("d-broken") + cleaned("e-live") + cleaned("g-reused"));
  EXPECT_EQ(victim.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(process::is_process_alive(bystander.pid()));
  EXPECT_FALSE(fs::exists(reused / "ready"));

  EXPECT_FALSE(fs::exists(lis / "ready"));
  EXPECT_TRUE(fs::exists(lis / "info.json"));
  for (const char* gone : {"poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) EXPECT_FALSE(fs::exists(lis / gone));
  EXPECT_TRUE(fs::exists(lis / "inbox/b.txt"));
  EXPECT_TRUE(fs::exists(lis / "inbox/c.MSG"));
  EXPECT_TRUE(fs::exists(psy / "ready"));
  EXPECT_TRUE(fs::exists(psy / "info.json"));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_FALSE(fs::exists(mine / "ready"));
  EXPECT_TRUE(fs::exists(other / "ready"));
  EXPECT_FALSE(fs::exists(home() / "veskery" / ".session-cache"));
}

TEST_F(CleanupSession, EmptyOrQuotedIdsMatchNothingButClearTheCache) {
  const fs::path old = perch("old", "listener", "");
  const fs::path quoted = test::write_perch(
      home(), "quoted", test::record_json("quoted", self_pid(), "x", "listener", ",\"cwd\":\"\\\",\\\"session_id\\\":\\\"\""));
  write_text_file(home() / "veskery" / ".session-cache", "{}");
  auto e = env();
  e.set.push_back({"VESK_SESSION_ID", ""});
  auto r = test::run_vesk({"cleanup-session"}, e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(old / "ready"));
  EXPECT_FALSE(fs::exists(home() / "veskery" / ".session-cache"));
  for (const char* id : {"\"", "\\\"", "x\",\"state\":\"listener"}) {
    r = test::run_vesk({"cleanup-session", id}, env());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "") << id;
  }
  EXPECT_TRUE(fs::exists(quoted / "ready"));
  EXPECT_TRUE(fs::exists(old / "ready"));
}

TEST_F(CleanupSession, AsTheSessionEndHookItEndsTheSessionOfItsInputExceptOnAClear) {
  const fs::path lis = perch("a-lis", "listener", "sess-Z");
  const fs::path live = perch("b-live", "live", "sess-Z", std::string("\"BUSY\""));
  const fs::path psy = perch("b-live-psyche", "psyche", "sess-Z");
  const fs::path other = perch("c-other", "listener", "sess-B");
  // The hook's environment may carry a variable of some other session: the
  // input names the session that ends.
  auto e = env();
  e.set.push_back({"VESK_SESSION_ID", "sess-B"});

  // A clear ends the session but its process goes on with a new one, which
  // takes the perches over: nothing is touched.
  auto r = hook("cleanup-session", test::hook_json::session_end(Common{"sess-Z"}, "clear"), e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  for (const auto& dir : {lis, live, psy, other}) EXPECT_TRUE(fs::exists(dir / "ready")) << dir;

  for (const char* reason : {"prompt_input_exit", "other"}) {
    r = hook("cleanup-session", test::hook_json::session_end(Common{"sess-Z"}, reason), e);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(lis / "ready"));
  EXPECT_FALSE(fs::exists(live / "ready"));
  // Marked as ended with the session, for a resume to take back.
  EXPECT_TRUE(fs::exists(lis / ".session-ended"));
  EXPECT_TRUE(fs::exists(live / ".session-ended"));
  EXPECT_TRUE(fs::exists(psy / "ready"));
  EXPECT_FALSE(fs::exists(psy / ".session-ended"));
  EXPECT_TRUE(fs::exists(other / "ready"));

  // Stopped by hand later, the perch is no longer the session's to take back.
  ASSERT_EQ(test::run_vesk({"stop", "a-lis"}, env()).code, 0);
  EXPECT_FALSE(fs::exists(lis / ".session-ended"));
}

class HookIdle : public test::HookTest {
 protected:
  fs::path sentinel() const { return veskery() / "selfy-psyche" / ".more-done"; }
  test::RunResult idle(const std::string& session = "sess-uuid-1", test::ChildEnv e = {}) const {
    if (e.set.empty() && e.unset.empty()) e = env();
    return hook("hook-idle", test::hook_json::idle_notification(Common{session}), e);
  }
};

TEST_F(HookIdle, WritesTheSentinelOnlyForALiveSelfWithItsPsycheUp) {
  perch("selfy", "live", "sess-uuid-1", std::nullopt, /*owned=*/false);
  write_text_file(veskery() / "selfy-psyche" / "ready", "");
  auto e = env();
  e.set.push_back({"VESK_ECHO_COMMUNE", "1"});
  auto r = idle("sess-uuid-1", e);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(sentinel()));

  e = env();
  e.set.push_back({"VESK_ECHO_COMMUNE", ""});
  r = idle("sess-uuid-1", e);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
  EXPECT_FALSE(fs::exists(veskery() / "selfy" / ".more-done"));

  // A sentinel already there is emptied but keeps its age.
  write_text_file(sentinel(), "stale");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sentinel().c_str(), old_times, 0), 0);
  r = idle();
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(sentinel().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(HookIdle, NoSentinelInAnyOtherCase) {
  struct Case {
    const char* state;
    const char* session;
    bool psyche_ready;
  };
  for (const Case& c : {Case{"listener", "s1", true}, Case{"live", "s1", false}}) {
    fs::remove_all(veskery());
    perch("selfy", c.state, c.session, std::nullopt, /*owned=*/true);
    test::write_perch(home(), "selfy-psyche", test::record_json("selfy-psyche", self_pid(), "p", "psyche"),
                      c.psyche_ready);
    const auto r = idle(c.session);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(sentinel())) << c.state << " " << c.session << " " << c.psyche_ready;
  }
  fs::remove_all(veskery());
  EXPECT_EQ(idle().code, 0);  // no perch at all
  EXPECT_FALSE(fs::exists(sentinel()));
}

}  // namespace
}  // namespace vesk
