// The terminal closed during the tool call that handed a message out: the
// host, shutting down, still writes the call's hook rows and the killed
// command's result, then runs SessionEnd (reason "other"), though no request
// ever carries them to the model. The message then goes out once by the next
// road (the fallback poll, a new conversation on the perch), unless the
// conversation itself is resumed: its history holds the hand-out, so its
// first hook counts it delivered and hands nothing of it out again.
#include <chrono>
#include <string>

#include "e2e/handout_fixture.hpp"
#include "road/spool.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

constexpr const char* kBody = "handed out as the terminal closed";

class HookHandoutShutdown : public test::HookHandout {
 protected:
  // A message handed out at a tool call; the terminal closes during the
  // call: the call's hook rows, its result, and SessionEnd.
  void hand_out_and_close() {
    ASSERT_TRUE(spool::spool_message("me", "bob", kBody, veskery()).ok());
    prompt_id_ = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
    ASSERT_NE(tool_call().find(std::string(">") + kBody + "</EVENT>"), std::string::npos);
    transcript_->shutdown_result();
    ASSERT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "other"), host_env()).code, 0);
  }

  // How many times the fallback poll prints the message: it prints the
  // oldest row it may read, one, so a later message bounds each run.
  int polled(const std::string& later) const {
    EXPECT_TRUE(spool::spool_message("me", "bob", later, veskery()).ok());
    const auto r = test::run_vesk({"poll", "me", "--once"}, env(), "", std::chrono::seconds(20), project());
    EXPECT_EQ(r.code, 0) << r.err;
    int times = 0;
    for (size_t at = r.out.find(kBody); at != std::string::npos; at = r.out.find(kBody, at + 1)) ++times;
    return times;
  }

  bool record_kept() const { return fs::exists(veskery() / "me" / ".hooks-handout"); }
  bool pending_message() const {
    for (const auto& row : pending("me")) {
      if (row.body == kBody) return true;
    }
    return false;
  }
};

TEST_F(HookHandoutShutdown, TheFallbackPollPrintsItOnce) {
  hand_out_and_close();
  EXPECT_TRUE(record_kept()) << "for a resume of the conversation";
  EXPECT_EQ(polled("later"), 1);
  EXPECT_EQ(polled("last"), 0) << "once";
}

TEST_F(HookHandoutShutdown, TheResumedConversationHasItFromItsHistoryAlone) {
  hand_out_and_close();
  EXPECT_EQ(hook("plugin-session-start", test::hook_json::session_start(common(), "resume"), host_env()).code, 0);
  prompt_id_ = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b8";
  EXPECT_EQ(prompt().find(kBody), std::string::npos) << "its history holds it";
  EXPECT_FALSE(pending_message()) << "delivered";
  EXPECT_FALSE(record_kept());
  EXPECT_EQ(polled("later"), 0);
}

TEST_F(HookHandoutShutdown, AnotherConversationGetsItOnce) {
  hand_out_and_close();
  // A new session takes the perch up, with a transcript of its own.
  const std::string other = "a1b2c3d4-e5f6-4789-8abc-def012345678";
  perch("me", "listener", other);
  Common c{other};
  c.cwd = project().string();
  test::Transcript its(host().write_transcript(project(), other, ""));
  c.transcript_path = its.path().string();
  c.prompt_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  EXPECT_EQ(hook("plugin-session-start", test::hook_json::session_start(c, "startup"), host_env()).code, 0);
  const auto first = hook("hook-prompt", test::hook_json::user_prompt_submit(c, "go on"), host_env());
  EXPECT_NE(first.out.find(std::string(">") + kBody + "</EVENT>"), std::string::npos) << first.out;
  its.user_prompt("go on", c.prompt_id);
  its.prompt_hook_kept(first.out);
  its.answer();  // the turn's end is in the file before the next prompt's hook
  c.prompt_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fa";
  const auto next = hook("hook-prompt", test::hook_json::user_prompt_submit(c, "and on"), host_env());
  EXPECT_EQ(next.out.find(kBody), std::string::npos) << "once";
  EXPECT_EQ(polled("later"), 0);
}

}  // namespace
}  // namespace vesk
