// A hand-out at the end of a turn and of a session, and prompts whose hook
// output the host throws away again and again: a hand-out the transcript
// shows kept is settled by the turn's or the session's end and never goes
// out again, even once every hold has run out; one thrown away goes out by
// the next road once the session ends; a host that writes its rows never
// has a message counted delivered for want of them; and a note that nothing
// waits never hides a message from a resumed session.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/handout_fixture.hpp"
#include "road/spool.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

class HookHandoutEnds : public test::HookHandout {
 protected:
  // As if every hold of the perch had run out: the 30 minutes that a session
  // idle after its last turn, or ended, would wait.
  void every_hold_runs_out() {
    auto conn = spool::open("me", veskery());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("UPDATE holds SET until_epoch = 1").ok());
  }

  // The fallback poll: it prints the oldest row it may read, one. A later
  // message spooled first bounds what it could print, so that it never
  // waits for one.
  std::string poll_once(const std::string& later) const {
    EXPECT_TRUE(spool::spool_message("me", "bob", later, veskery()).ok());
    const auto r = test::run_vesk({"poll", "me", "--once"}, env(), "", std::chrono::seconds(20), project());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  void end_of(const std::string& event) {
    if (event == "Stop") {
      EXPECT_EQ(hook("hook-check", test::hook_json::stop(common()), host_env()).code, 0);
    } else if (event == "StopFailure") {
      EXPECT_EQ(hook("hook-check", test::hook_json::stop_failure(common()), host_env()).code, 0);
    } else if (event == "SessionEnd") {
      EXPECT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "prompt_input_exit"), host_env()).code,
                0);
    }
  }

  void resume() {
    EXPECT_EQ(hook("plugin-session-start", test::hook_json::session_start(common(), "resume"), host_env()).code, 0);
  }

  bool awaiting() const {
    const auto path = veskery() / "me" / ".hooks-handout";
    return fs::exists(path) && test::read_text_file(path).find("\"unconfirmed\"") != std::string::npos;
  }
};

// The last tool call's hand-out, kept, and then the turn ends (or fails), or
// the session ends, or nothing at all: it is settled at the end when there
// is one, and once every hold has run out the poll still prints nothing of
// it. The model had it once.
TEST_F(HookHandoutEnds, AKeptHandOutNeverGoesOutAgainOnceItsHoldRunsOut) {
  struct Case {
    const char* end;  // the hook after the hand-out; "" for none
    bool settled_at_end;
  };
  // The session's end last: it stops the perch.
  for (const auto& c : {Case{"Stop", true}, Case{"StopFailure", true}, Case{"", false}, Case{"SessionEnd", true}}) {
    SCOPED_TRACE(c.end[0] != '\0' ? c.end : "no end");
    const std::string body = fmt::format("kept before {}", c.end);
    ASSERT_TRUE(spool::spool_message("me", "bob", body, veskery()).ok());
    prompt_id_ = fmt::format("5d0f8e4c-1b2a-4c3d-9e8f-7a6b5c4d3e{:02}", std::string(c.end).size());
    const std::string handed = tool_call();
    ASSERT_NE(handed.find(">" + body + "</EVENT>"), std::string::npos) << handed;
    // The model answers the call's result (a request carried the hand-out),
    // and the turn ends.
    transcript_->turn_answered();
    end_of(c.end);
    EXPECT_EQ(awaiting(), !c.settled_at_end);
    EXPECT_EQ(pending("me").empty(), c.settled_at_end) << "delivered at the end";
    every_hold_runs_out();
    const std::string once = poll_once("later");
    EXPECT_EQ(once.find(body), std::string::npos) << once;
    EXPECT_NE(once.find(">later</EVENT>"), std::string::npos) << once;
    EXPECT_TRUE(pending("me").empty()) << "delivered by the transcript's word";
  }
}

// A tool call's hand-out that Escape threw away: the turn's end proves
// nothing (the row may come later), so it still awaits; the session's end
// lets it go, and the fallback poll prints it at once, once.
TEST_F(HookHandoutEnds, AHandOutThrownAwayGoesOutByThePollOnceTheSessionEnds) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "thrown away", veskery()).ok());
  prompt_id_ = "0d9c8b7a-6f5e-4d3c-8b2a-190817161514";
  ASSERT_NE(tool_call(/*kept=*/false).find(">thrown away</EVENT>"), std::string::npos);
  transcript_->interrupted();
  end_of("Stop");
  EXPECT_TRUE(awaiting()) << "the row may come after Stop";
  EXPECT_NE(poll_once("later").find(">later</EVENT>"), std::string::npos) << "held";

  end_of("SessionEnd");
  EXPECT_FALSE(awaiting());
  const auto started = std::chrono::steady_clock::now();
  const std::string once = poll_once("last");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(once.find(">thrown away</EVENT>"), std::string::npos) << once;
  EXPECT_NE(poll_once("after it").find(">last</EVENT>"), std::string::npos) << "once";
}

// A clear ends the session's conversation, not its process: the hooks that
// come after it can still show a hand-out kept. One not shown yet still
// awaits, its rows held, as at a turn's end; the perch goes on.
TEST_F(HookHandoutEnds, AClearLeavesAHandOutNotShownYetAwaiting) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "not shown yet", veskery()).ok());
  prompt_id_ = "6e1a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  ASSERT_NE(tool_call(/*kept=*/false).find(">not shown yet</EVENT>"), std::string::npos);
  EXPECT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "clear"), host_env()).code, 0);
  EXPECT_TRUE(awaiting());
  const std::string once = poll_once("later");
  EXPECT_EQ(once.find("not shown yet"), std::string::npos) << once;
  EXPECT_NE(once.find(">later</EVENT>"), std::string::npos) << once;
}

// Another plugin blocks four prompts (the host writes its note each time and
// keeps nothing of ours), or the user presses Escape four times while another
// plugin's prompt hook runs (no row at all, in a transcript that holds the
// host's rows from the session's start): the next plain prompt brings the
// message, and it reached the model exactly once.
TEST_F(HookHandoutEnds, PromptsBlockedOrInterruptedAnyNumberOfTimesNeverCostAMessage) {
  struct Case {
    const char* what;
    bool blocked;  // else interrupted with no row at all
  };
  // Escape first: only the SessionStart row before tells this host apart.
  for (const auto& c : {Case{"Escape during another plugin's hook", false}, Case{"blocked by another plugin", true}}) {
    SCOPED_TRACE(c.what);
    if (!c.blocked) transcript_->session_start_hook_kept();
    const std::string body = fmt::format("through {}", c.what);
    ASSERT_TRUE(spool::spool_message("me", "bob", body, veskery()).ok());
    int reached = 0;
    for (int turn = 0; turn < 5; ++turn) {
      const bool plain = turn == 4;
      prompt_id_ = fmt::format("6e1f9a2b-3c4d-4e5f-8a6b-{}{:011}", c.blocked ? 1 : 2, turn);
      const std::string block = prompt(/*kept=*/plain);
      if (plain && block.find(">" + body + "</EVENT>") != std::string::npos) ++reached;
      if (!plain && c.blocked) transcript_->blocked();
    }
    EXPECT_EQ(reached, 1);
    prompt_id_ = fmt::format("6e1f9a2b-3c4d-4e5f-8a6b-{}99999999999", c.blocked ? 1 : 2);
    EXPECT_EQ(prompt(), "") << "once";
    EXPECT_TRUE(pending("me").empty());
  }
}

// A hook that found nothing notes it; a message comes, the session ends (its
// perch soft-stopped, the spool's marker gone) and is resumed at once: the
// resumed session's first hook hands the message out.
TEST_F(HookHandoutEnds, AMessageSentJustBeforeTheSessionEndsReachesTheResumedSessionsFirstHook) {
  // A perch with a spool, soft-stopped once already: its marker is gone.
  ASSERT_TRUE(spool::spool_message("me", "bob", "first", veskery()).ok());
  prompt_id_ = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c01";
  ASSERT_NE(prompt().find(">first</EVENT>"), std::string::npos);
  end_of("SessionEnd");
  resume();
  for (const char* turn : {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c02", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c03"}) {
    prompt_id_ = turn;
    EXPECT_EQ(prompt(), "") << "nothing waits";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the marker's settle time
  }
  ASSERT_TRUE(spool::spool_message("me", "bob", "just before the end", veskery()).ok());
  end_of("SessionEnd");
  resume();
  prompt_id_ = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c04";
  EXPECT_NE(prompt().find(">just before the end</EVENT>"), std::string::npos);
}

}  // namespace
}  // namespace vesk
