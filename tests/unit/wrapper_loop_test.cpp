// The wrapper loop and its turns, with its outside world replaced
// (unit/wrapper_fixture.hpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/veskery.hpp"
#include "live/context_history.hpp"
#include "common/file_lock.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/dead_letters.hpp"
#include "live/wrapper/pending.hpp"
#include "live/wrapper/turn.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "road/drop_files.hpp"
#include "road/handover.hpp"
#include "road/spool.hpp"
#include "road/spool_take.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "unit/wrapper_fixture.hpp"

namespace vesk::wrapper::loop {
namespace {

using std::chrono::seconds;

TEST_F(WrapperLoop, EmptyPollsEndTheLoopOnlyThreeInARow) {
  polls = {{0, ""}, {0, " \n"}, {0, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n"}, {0, ""}, {0, ""}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 6u);  // 2 empty, 1 message (resets), 3 empty
  EXPECT_TRUE(logged("poll iteration 1 starting"));
  EXPECT_TRUE(logged("consecutive_empty=2/3"));
  EXPECT_TRUE(logged("consecutive_empty=3/3"));
  EXPECT_TRUE(logged("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
  EXPECT_FALSE(ready());  // cleaned up
  EXPECT_EQ(poll_args[0], (std::vector<std::string>{"poll", "velmo-psyche", "listen", "--psyche", "--pulse-interval",
                                                    "1200", "--once"}));
}

// A poll that failed (it could not listen: "database or disk is full") is no
// empty poll: it comes again after a growing pause, for as long as it fails.
TEST_F(WrapperLoop, FailedPollsComeAgainAfterGrowingPausesAndNeverEndTheLoop) {
  for (int i = 0; i < 9; ++i) polls.push_back({1, ""});
  polls.push_back({-1, ""});  // killed
  polls.push_back({0, "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n"});
  polls.push_back({1, ""});
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 1}));
  EXPECT_EQ(poll_args.size(), 15u);  // eleven failed, the message, one more failed, three empty
  EXPECT_EQ(logged_times("consecutive_empty="), 3u);
  EXPECT_TRUE(logged("inner poll failed (exit=1, 9 in a row); polling again in 60 s"));
  EXPECT_EQ(claude_calls.size(), 2u);  // the session start and the message's turn
}

TEST_F(WrapperLoop, ReadyFileGoneAfterAnEmptyPollEndsTheLoop) {
  polls = {{0, ""}};
  on_poll = [this](size_t) { fs::remove(veskery::ready_file("velmo-psyche")); };
  auto s = make();
  s.run();
  EXPECT_EQ(poll_args.size(), 1u);
  EXPECT_TRUE(logged("ready file gone after empty poll, exiting"));
}

TEST_F(WrapperLoop, FireEchoCommuneNowStartsAForcedCommuneAndNeverReachesThePsyche) {
  const std::string prior = "12345678-1234-1234-1234-123456789012";
  polls = {{0, "<EVENT type=\"msg\" from=\"velmo\">FIRE_ECHO_COMMUNE_NOW prior_session=" + prior +
                   " forward_to_self=true source=clear</EVENT>\n"}};
  auto s = make();
  s.run();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, subprocess::kSelfExeLink);
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", prior,
                                                       "velmo", "velmo-psyche"}));
  EXPECT_TRUE(logged("[FIRE-EC] spawning _echo-commune --force prior_session=" + prior +
                     " forward_to_self=true source=clear"));
  EXPECT_EQ(claude_calls.size(), 1u);  // the fresh start only
}

TEST_F(WrapperLoop, IdleSentinelShortensOnePollOnly) {
  test::write_text_file(veskery::more_done_file("velmo-psyche"), "");
  polls = {{0, "PULSE_TRIGGER (now)\n"}};
  on_poll = [this](size_t n) {
    if (n == 1) fs::remove(veskery::more_done_file("velmo-psyche"));
  };
  auto s = make();
  s.run();
  ASSERT_GE(poll_args.size(), 2u);
  const auto interval = std::stoull(poll_args[0].at(5));
  EXPECT_GE(interval, 60u);
  EXPECT_LE(interval, 900u);
  EXPECT_EQ(poll_args[1].at(5), "1200");  // one-shot
  EXPECT_TRUE(spawned.empty());           // too young to fire
}

TEST_F(WrapperLoop, DeferWithoutTargetCountsAsEmpty) {
  polls = {{2, ""}, {2, ""}, {2, ""}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 3u);
  EXPECT_TRUE(logged("HANDOFF wrapper (from defer): handoff_available now None — race? continuing"));
  EXPECT_TRUE(spawned.empty());
}

TEST_F(WrapperLoop, DeferWithTargetHandsOffWithStateAndNoCleanup) {
  polls = {{2, ""}};
  auto s = make();
  targets = {};  // nothing at the top of the turn
  on_poll = [this](size_t) { targets = {"/opt/new/vesk"}; };
  EXPECT_EQ(s.run(), RunEnd::HandedOff);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, "/opt/new/vesk");
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_psyche-wrapper", "velmo", "1200", "4", "velmo-psyche-1"}));
  size_t marks = 0;
  for (const auto& [k, v] : spawned[0].env) {
    if (k == "ZNA_WRAPPER_HANDOFF") {
      ++marks;
      EXPECT_EQ(v, "1");
    }
  }
  EXPECT_EQ(marks, 1u);
  auto saved = wrapper_state::load_and_delete(veskery::wrapper_state_file("velmo-psyche"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session_uuid, s.session().uuid);
  EXPECT_EQ(saved->gen, 4u);  // the fresh start raised the generation
  EXPECT_TRUE(ready());       // the successor's now
  EXPECT_TRUE(logged("HANDOFF wrapper: new pid=4242, exiting"));
}

TEST_F(WrapperLoop, FailedSpawnKeepsTheWrapperRunning) {
  installed = "/opt/new/vesk";
  spawn_fails = true;
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_TRUE(logged("HANDOFF wrapper: spawn failed, continuing as self"));
  EXPECT_EQ(poll_args.size(), 3u);
  EXPECT_EQ(spawned.size(), 1u);  // never tried again in this run
  EXPECT_FALSE(fs::exists(veskery::wrapper_state_file("velmo-psyche")));
}

// A successor that ends at once (it cannot run, or it is half copied) has not
// taken over: the wrapper keeps its Psyche, its polls no longer defer to that
// target, and it is never started again in this run.
TEST_F(WrapperLoop, ASuccessorThatEndsAtOnceLeavesThePsycheWithTheWrapper) {
  installed = "/opt/new/vesk";
  successor_lives = false;
  polls = {{0, "<EVENT type=\"msg\" from=\"bob\">ask</EVENT>"}, {2, ""}, {0, "PULSE_TRIGGER (1)"}};
  answers["claude"] = "[[REPLY]]yes[[/REPLY]]";
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(logged_times("HANDOFF wrapper: new target="), 1u);
  EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=4242 ended before it took the Psyche over; keeping the Psyche "
                     "and never trying /opt/new/vesk again"));
  EXPECT_EQ(ended_successors, std::vector<uint32_t>{4242});
  EXPECT_TRUE(logged("handoff_available now None"));  // the deferring poll is not followed
  ASSERT_GE(poll_envs.size(), 3u);
  for (const auto& env : poll_envs) EXPECT_FALSE(under_wrapper(env));
  EXPECT_EQ(deliveries.at(0), (Delivery{"bob", "velmo-psyche", "yes"}));
  EXPECT_FALSE(fs::exists(veskery::wrapper_state_file("velmo-psyche")));
}

// A successor is never a handoff source in its first turn, and never hands
// off to the target it was started through: a launcher script that runs the
// same executable would otherwise hand off again at once, for ever.
TEST_F(WrapperLoop, ASuccessorNeverHandsOffToItselfThroughALauncher) {
  ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                          {"12345678-1234-4234-8234-123456789012", 9, veskery::now_epoch_secs(),
                                           "/opt/launcher/vesk"}));
  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  installed = "/opt/launcher/vesk";
  polls = {{0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}, {0, "PULSE_TRIGGER (3)"}};
  auto s = make();
  ASSERT_TRUE(s.hydrated_from_handoff);
  s.run();
  EXPECT_TRUE(spawned.empty());
  for (const auto& env : poll_envs) EXPECT_FALSE(under_wrapper(env));

  // Another target waits for the second turn.
  test::write_text_file(veskery::ready_file("velmo-psyche"), "");
  installed = "/opt/newer/vesk";
  polls = {{0, "PULSE_TRIGGER (1)"}};
  poll_envs.clear();
  EXPECT_EQ(make().run(), RunEnd::HandedOff);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].exe, "/opt/newer/vesk");
  ASSERT_EQ(poll_envs.size(), 1u);
  EXPECT_FALSE(under_wrapper(poll_envs[0]));  // the first turn's poll must not defer to it either
  auto saved = wrapper_state::load_and_delete(veskery::wrapper_state_file("velmo-psyche"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->handoff_target, "/opt/newer/vesk");
}

// The poll marked its line delivered: a message it printed as the stop came
// is kept for the next wrapper; a pulse or a control line is not.
TEST_F(WrapperLoop, AStopSignalEndsTheLoopAfterItsChildKeepingTheMessageItPrinted) {
  const std::string signoff = "<EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT>\n";
  const struct {
    std::string printed;
    bool kept;
  } cases[] = {
      {"<EVENT type=\"msg\" from=\"a\">x</EVENT>\n", true},
      {"PULSE_TRIGGER (now)\n", false},
      {signoff, false},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    stop_fd = p[0];
    poll_args.clear();
    claude_calls.clear();
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    fs::remove_all(veskery::pending_dir("velmo-psyche"));
    polls = {{0, c.printed}, {0, "<EVENT type=\"msg\" from=\"a\">y</EVENT>"}};
    on_poll = [&](size_t) { ASSERT_EQ(::write(p[1], "s", 1), 1); };
    EXPECT_EQ(make().run(), RunEnd::CleanedUp);
    EXPECT_EQ(poll_args.size(), 1u);
    EXPECT_EQ(claude_calls.size(), 1u);  // the start only: the message waits for the next wrapper
    EXPECT_TRUE(logged("stop signal received, ending the wrapper"));
    EXPECT_FALSE(ready());
    const auto kept = pending::peek(veskery::perch_dir("velmo-psyche")).messages;
    EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.printed} : std::vector<std::string>{}) << c.printed;
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST_F(WrapperLoop, APeriodOfZeroFromAnOlderStartIsTheDefault) {
  period = 0;
  EXPECT_EQ(make().session().period, 1200u);
}

// A successor takes the Psyche over at its first poll: it names itself in
// the pid file then, and runs nothing before (a message its predecessor kept
// waits for the poll, which comes at once).
TEST_F(WrapperLoop, ASuccessorTakesOverAtItsFirstPollAndRunsNothingBefore) {
  ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                          {"12345678-1234-4234-8234-123456789012", 9, veskery::now_epoch_secs()}));
  const fs::path store = veskery::pending_dir("velmo-psyche");
  fs::create_directories(store);
  test::write_text_file(veskery::pending_entry_file_in(store, {veskery::PendingKind::Message, 1}),
                        R"({"message":"<EVENT type=\"msg\" from=\"bob\">kept</EVENT>\n"})");
  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  answers["claude"] = "[[REPLY]]re[[/REPLY]]";
  polls = {{0, "PULSE_TRIGGER (1)"}};
  size_t runs_before_poll = 99;
  std::string named;
  on_poll = [&](size_t n) {
    if (n != 1) return;
    runs_before_poll = claude_calls.size();
    named = test::read_text_file(veskery::wrapper_pid_file("velmo"));
  };
  make().run();
  EXPECT_EQ(runs_before_poll, 0u);
  EXPECT_EQ(named, std::to_string(::getpid()));
  EXPECT_EQ(poll_args.at(0).at(5), "1");  // the kept message's try follows at once
  EXPECT_EQ(deliveries.at(0), (Delivery{"bob", "velmo-psyche", "re"}));
}

// A successor that ends before it takes the Psyche over may have changed the
// queue meanwhile (here: answered the kept message): the predecessor gets the
// run lock back and reads the queue again, so nothing is answered twice.
TEST_F(WrapperLoop, AfterASuccessorEndedThePredecessorTakesTheLockBackAndReadsTheQueueAgain) {
  bool handed = false;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    subprocess::CapturedOutput out;
    out.exit_code = 0;
    if (cmd.args.at(1) == "--resume" && !handed) {  // overloaded until the handoff
      out.exit_code = 1;
      out.stdout = OVERLOADED;
    } else if (cmd.args.at(1) == "--resume") {
      out.stdout = "[[REPLY]]re[[/REPLY]]";
    }
    return out;
  };
  auto lock = lifecycle::hold_run_lock("velmo-psyche", -1, seconds(1));
  ASSERT_TRUE(lock);
  polls = {{0, "<EVENT type=\"msg\" from=\"bob\">kept</EVENT>\n"}, {0, "PULSE_TRIGGER (1)"}};
  on_poll = [&](size_t n) {
    if (n == 1) installed = "/opt/new/vesk";
  };
  bool lock_free_meanwhile = false;
  takeover = [&](const process::Identity&, const fs::path&) {
    auto other = file_lock::FileLock::try_acquire(veskery::wrapper_run_lock_file("velmo-psyche"));
    lock_free_meanwhile = other && other->has_value();
    fs::remove_all(veskery::pending_dir("velmo-psyche"));  // it answered the kept message, then ended
    handed = true;
    return Takeover::Ended;
  };
  auto s = make();
  s.hold(std::move(*lock));
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_TRUE(lock_free_meanwhile);
  for (const auto& d : deliveries) EXPECT_NE(d.target, "bob") << d.body << log();
  auto again = file_lock::FileLock::try_acquire(veskery::wrapper_run_lock_file("velmo-psyche"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());  // held again
}

TEST_F(WrapperLoop, SuccessorResumesTheSavedSessionWithoutAFreshStart) {
  const std::string uuid = "12345678-1234-4234-8234-123456789012";
  ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                          {uuid, 9, veskery::now_epoch_secs() - 100}));
  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>"}};
  auto s = make();
  EXPECT_TRUE(s.hydrated_from_handoff);
  EXPECT_EQ(s.session().gen, 9u);
  s.run();
  EXPECT_EQ(starts(), 0u);
  ASSERT_EQ(claude_calls.size(), 1u);
  EXPECT_NE(claude_calls[0].find("--resume"), std::string::npos);
  EXPECT_TRUE(logged("handoff_hydrated=true"));
  EXPECT_TRUE(logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
}

TEST_F(WrapperLoop, StaleOrBadStateFilesMeanAColdStart) {
  const fs::path file = veskery::wrapper_state_file("velmo-psyche");
  ASSERT_TRUE(wrapper_state::write_atomic(file, {"12345678-1234-4234-8234-123456789012", 9, 1}));
  auto stale = make();  // not started as a successor: the file is removed unread
  EXPECT_FALSE(stale.hydrated_from_handoff);
  EXPECT_FALSE(fs::exists(file));

  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  ASSERT_TRUE(wrapper_state::write_atomic(file, {"--resume-me; rm -rf", 9, 1}));
  auto bad = make();
  EXPECT_FALSE(bad.hydrated_from_handoff);
  EXPECT_EQ(bad.session().gen, 3u);
}

TEST_F(WrapperLoop, DailyRefreshOnlyAfterMoreThanADay) {
  polls = {{0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}};
  answers["claude"] = "ok";
  const auto start = now;
  on_poll = [&](size_t n) { now = start + (n == 1 ? seconds(86400) : seconds(86401)); };
  auto s = make();
  s.run();
  // Cold start, no refresh before the second poll (exactly a day), one before the third.
  EXPECT_EQ(starts(), 2u);
  EXPECT_TRUE(logged("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
}

TEST_F(WrapperLoop, MarkersGoToTheSenderOrToSelf) {
  polls = {{0, "<EVENT type=\"msg\" from=\"alice\">ask</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"velmo-psyche\">brief</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"a/../b\">x</EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"bob\">x</EVENT>"}};
  answers["claude"] =
      "[[REPLY]]r1[[/REPLY]][[NOTIFY]]n1[[/NOTIFY]][[odd]]?[[/odd]]"
      "[[REPLY]]<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>[[/REPLY]]";
  auto s = make();
  s.run();
  const std::string env = " <EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>";
  ASSERT_EQ(deliveries.size(), 10u);
  EXPECT_EQ(deliveries[0], (Delivery{"alice", "velmo-psyche", "r1"}));
  EXPECT_EQ(deliveries[1], (Delivery{"velmo", "velmo-psyche", "n1"}));
  EXPECT_EQ(deliveries[2], (Delivery{"alice", "velmo-psyche", env}));
  EXPECT_EQ(deliveries[3].target, "velmo");  // the Psyche's own brief
  EXPECT_EQ(deliveries[6], (Delivery{"velmo", "velmo-psyche", "n1"}));  // no perch id: its REPLYs are refused
  EXPECT_EQ(deliveries[7].target, "bob");
  EXPECT_TRUE(logged("[MARKER] unknown marker type: odd"));
  EXPECT_TRUE(logged("[MARKER] REPLY to alice: 2 chars"));
  EXPECT_TRUE(logged("[MARKER] REPLY refused: the sender's id is no perch id (\"a/../b\")"));
}

TEST_F(WrapperLoop, SilentPulseFallsBackToDlxForGood) {
  polls = {{0, "PULSE_TRIGGER (1)"}, {0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  answers["dlx"] = "[[NOTIFY]]awake[[/NOTIFY]]";
  auto s = make();
  s.run();
  EXPECT_EQ(s.session().cli_binary, "dlx");
  ASSERT_EQ(claude_calls.size(), 4u);  // start, silent pulse, dlx recovery, message with dlx
  EXPECT_EQ(claude_calls[1].rfind("claude --resume", 0), 0u);
  EXPECT_EQ(claude_calls[2].rfind("dlx --resume", 0), 0u);
  EXPECT_EQ(claude_calls[3].rfind("dlx --resume", 0), 0u);
  EXPECT_EQ(deliveries.at(0), (Delivery{"velmo", "velmo-psyche", "awake"}));
}

TEST_F(WrapperLoop, SilentMessageRunsNoRecovery) {
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  auto s = make();
  s.run();
  EXPECT_EQ(claude_calls.size(), 2u);
  EXPECT_EQ(s.session().cli_binary, "claude");
}

TEST_F(WrapperLoop, SignoffRunsTheFinalTurnAndEndsFirst) {
  polls = {{0, "<EVENT type=\"init_signoff\" timestamp=\"t\">bye FIRE_ECHO_COMMUNE_NOW prior_session=x</EVENT>"}};
  auto s = make();
  EXPECT_EQ(s.run(), RunEnd::CleanedUp);
  EXPECT_EQ(poll_args.size(), 1u);
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("init_signoff"), std::string::npos);
  EXPECT_FALSE(logged("[FIRE-EC]"));
  EXPECT_FALSE(ready());
}

TEST_F(WrapperLoop, ControlMessagesNeverReachThePsyche) {
  polls = {{0, "<EVENT type=\"msg\" from=\"velmo\">FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-"
               "123456789012 forward_to_self=true source=clear</EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/nowhere/.claude/velmo-commune.md\" "
               "from=\"velmo\"></EVENT>"}};
  auto s = make();
  s.run();
  EXPECT_EQ(claude_calls.size(), 1u);  // the session start only
  ASSERT_EQ(spawned.size(), 1u);        // the forced echo commune, detached
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self",
                                                       "12345678-1234-1234-1234-123456789012", "velmo",
                                                       "velmo-psyche"}));
  EXPECT_TRUE(logged("[FIRE-EC] dispatching: prior_session=12345678-1234-1234-1234-123456789012"));
  EXPECT_TRUE(logged("[FILE-DROP] refused kind=commune path=/nowhere/.claude/velmo-commune.md: not this agent's drop file"));
}

TEST_F(WrapperLoop, CommuneDropIsFedThenDeletedOrKeptWhenTheRunFails) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-commune.md";
  const std::string event = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() +
                            "\" from=\"velmo\"></EVENT>";
  test::write_text_file(drop, "did <things>\nand more");
  claude_fails = true;
  polls = {{0, event}};
  make().run();
  EXPECT_TRUE(fs::exists(drop));
  EXPECT_TRUE(logged("exit=1 (will retry on next consume)"));

  claude_fails = false;
  claude_calls.clear();
  polls = {{0, event}};
  test::write_text_file(veskery::ready_file("velmo-psyche"), "");
  make().run();
  EXPECT_FALSE(fs::exists(drop));
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("<EVENT type=\"commune\" timestamp=\""), std::string::npos);
  EXPECT_NE(claude_calls[1].find("did &lt;things&gt;<br>and more</EVENT>"), std::string::npos);
}

TEST_F(WrapperLoop, DropFilesOfOthersOrThroughLinksAreNotTouched) {
  const fs::path dir = home_.path() / "proj" / ".claude";
  test::write_text_file(home_.path() / "secret.md", "secret");
  fs::create_directories(dir);
  fs::create_symlink(home_.path() / "secret.md", dir / "velmo-signoff.md");
  test::write_text_file(dir / "other-commune.md", "x");
  polls = {{0, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + (dir / "velmo-signoff.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / "other-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / ".." / ".claude" / "velmo-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"},
           // Self's own path, a FIFO there: refused at once, never waited on.
           {0, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + (dir / "velmo-commune.md").string() +
                   "\" from=\"velmo\"></EVENT>"}};
  ASSERT_EQ(::mkfifo((dir / "velmo-commune.md").c_str(), 0600), 0);
  make().run();
  EXPECT_EQ(claude_calls.size(), 1u);  // the session start only
  EXPECT_TRUE(fs::is_symlink(dir / "velmo-signoff.md"));
  EXPECT_TRUE(fs::exists(dir / "other-commune.md"));
  EXPECT_TRUE(logged("[FILE-DROP] read failed kind=signoff"));
  EXPECT_TRUE(logged("not this agent's drop file; retaining"));
  EXPECT_TRUE(logged("[FILE-DROP] read failed kind=commune"));
  EXPECT_TRUE(fs::exists(dir / "velmo-commune.md"));
}

TEST_F(WrapperLoop, SignoffDropRunsTheFinalTurnOnceAndEndsTheLoop) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-signoff.md";
  test::write_text_file(drop, "all done");
  polls = {{0, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>"},
           {0, "<EVENT type=\"msg\" from=\"a\">never polled</EVENT>"}};
  make().run();
  EXPECT_EQ(poll_args.size(), 1u);
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("init_signoff"), std::string::npos);
  EXPECT_NE(claude_calls[1].find("all done"), std::string::npos);
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_TRUE(logged("file_drop signoff teardown — breaking inner-poll loop"));
}

// Signoffs older than this start of the agent are retired before the
// session start; one that comes during it ends the wrapper with its final
// session. A successor retires none: every signoff it finds is newer than
// the agent's start.
TEST_F(WrapperLoop, OnlySignoffsFromBeforeTheStartAreStale) {
  const std::string stale = R"(<EVENT type="init_signoff" timestamp="old">Signoff initiated by Self</EVENT>)";
  const std::string fresh = R"(<EVENT type="init_signoff" timestamp="new">Signoff initiated by Self</EVENT>)";
  ASSERT_TRUE(spool::spool_message("velmo-psyche", "velmo", stale, veskery::veskery_dir()));
  on_claude = [&](const subprocess::Command& cmd) {
    if (cmd.args.at(1) == "--session-id") {
      ASSERT_TRUE(spool::spool_message("velmo-psyche", "velmo", fresh, veskery::veskery_dir()));
    }
  };
  polls = {{0, fresh}};
  make().run();
  EXPECT_TRUE(logged("discarded 1 stale INIT_SIGNOFF(s)"));
  auto rows = spool::peek_all("velmo-psyche", veskery::veskery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, fresh);
  EXPECT_TRUE(logged("INIT_SIGNOFF: final session done"));

  fs::remove(veskery::wrapper_log_file("velmo-psyche"));
  ASSERT_TRUE(wrapper_state::write_atomic(veskery::wrapper_state_file("velmo-psyche"),
                                          {"12345678-1234-4234-8234-123456789012", 9, veskery::now_epoch_secs()}));
  env_.set("ZNA_WRAPPER_HANDOFF", "1");
  test::write_text_file(veskery::ready_file("velmo-psyche"), "");
  polls = {{0, fresh}};
  make().run();
  EXPECT_FALSE(logged("stale"));
  EXPECT_EQ(spool::peek_all("velmo-psyche", veskery::veskery_dir())->size(), 1u);
}

// `live signoff` ends Self's process and takes its `ready` away before its
// envelope reaches the wrapper: the envelope wins over the orphan check.
TEST_F(WrapperLoop, AWaitingSignoffWinsOverTheOrphanCheck) {
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  fs::remove(veskery::ready_file("velmo"));
  ASSERT_TRUE(spool::spool_message("velmo-psyche", "bob", "<EVENT type=\"msg\" from=\"bob\">first</EVENT>",
                                   veskery::veskery_dir()));
  on_claude = [&](const subprocess::Command& cmd) {
    if (cmd.args.at(1) == "--session-id") {
      ASSERT_TRUE(spool::spool_message("velmo-psyche", "velmo", signoff, veskery::veskery_dir()));
    }
  };
  polls = {{0, "<EVENT type=\"msg\" from=\"bob\">first</EVENT>"}, {0, signoff}};
  on_poll = [&](size_t n) {  // the poll marks what it printed
    auto rows = spool::peek_all("velmo-psyche", veskery::veskery_dir());
    ASSERT_TRUE(rows);
    ASSERT_TRUE(spool::mark_delivered("velmo-psyche", {rows->at(0).id}, veskery::veskery_dir()));
    (void)n;
  };
  make().run();
  EXPECT_FALSE(logged("orphan"));
  EXPECT_EQ(logged_times("taking the signoff first"), 2u);
  ASSERT_EQ(claude_calls.size(), 3u);
  EXPECT_NE(claude_calls[2].find("init_signoff"), std::string::npos);
}

// A Self gone for good ends the loop through the orphan road. Its echo
// commune is a child like any other of the wrapper: started through
// run_child, so that a stop ends it, and never the test's own executable.
TEST_F(WrapperLoop, AnOrphanedPsycheRunsItsLastEchoCommuneAsItsOwnChild) {
  fs::remove(veskery::ready_file("velmo"));
  polls = {{0, "PULSE_TRIGGER (1)"}};
  make().run();
  EXPECT_TRUE(logged("Self parent confirmed gone after grace period"));
  ASSERT_EQ(echo_runs.size(), 1u);
  EXPECT_EQ(echo_runs[0], (std::vector<std::string>{"_echo-commune", "--force", "12345678-1234-1234-1234-123456789012",
                                                    "velmo", "velmo-psyche"}));
}

TEST_F(WrapperLoop, ASignoffDropStaysWhenItsFinalSessionFailed) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-signoff.md";
  test::write_text_file(drop, "all done");
  claude_fails = true;
  polls = {{0, "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>"}};
  make().run();
  EXPECT_TRUE(logged("file_drop signoff teardown"));
  EXPECT_EQ(test::read_text_file(drop), "all done");
  EXPECT_FALSE(fs::exists(drop_files::taken_drop_path(drop)));
}

// The drop is taken before its turn: what Self writes during the turn is a
// new drop, left for the next announcement, while the taken copy goes.
TEST_F(WrapperLoop, ADropRewrittenDuringItsTurnIsANewDrop) {
  const fs::path drop = home_.path() / "proj" / ".claude" / "velmo-commune.md";
  const std::string event =
      "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() + "\" from=\"velmo\"></EVENT>";
  // One wrapper whose polls announce the drop `times` times; the turn fed
  // `fed` writes `rewrite` as Self's next drop.
  auto run_with_rewrite = [&](const std::string& fed, const std::string& rewrite, size_t times) {
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    claude_calls.clear();
    on_claude = [&, fed, rewrite](const subprocess::Command& cmd) {
      if (!rewrite.empty() && cmd.input && cmd.input->find(fed) != std::string::npos) {
        test::write_text_file(drop, rewrite);
      }
    };
    polls = std::deque<Poll>(times, Poll{0, event});
    make().run();
  };
  auto fed_in_order = [&](const std::string& older, const std::string& newer) {
    ASSERT_EQ(claude_calls.size(), 3u);  // the start, then both drops
    EXPECT_NE(claude_calls[1].find(older), std::string::npos);
    EXPECT_NE(claude_calls[2].find(newer), std::string::npos);
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_FALSE(fs::exists(drop_files::taken_drop_path(drop)));
  };

  test::write_text_file(drop, "first notes");
  run_with_rewrite("first notes", "second notes", 2);
  fed_in_order("first notes", "second notes");

  // A turn that fails while a newer drop came: the older copy stays taken and
  // goes first next time.
  test::write_text_file(drop, "third notes");
  claude_fails = true;
  run_with_rewrite("third notes", "fourth notes", 1);
  EXPECT_EQ(test::read_text_file(drop_files::taken_drop_path(drop)), "third notes");
  EXPECT_EQ(test::read_text_file(drop), "fourth notes");
  claude_fails = false;
  run_with_rewrite("", "", 1);
  fed_in_order("third notes", "fourth notes");
}

// A wrapper that ended during a drop's turn (a stop, a revive) leaves the
// drop taken: the next wrapper puts it back, to be announced again.
TEST_F(WrapperLoop, ADropTakenByAnEndedWrapperGoesBack) {
  const fs::path project = home_.path() / "proj";
  const auto me = std::to_string(::getpid());
  test::write_text_file(veskery::info_file("velmo"),
                        R"({"vesk_id":"velmo","started":"s","mode":"listen","pid":)" + me +
                            R"(,"session_id":"12345678-1234-1234-1234-123456789012","state":"live","parent_pid":)" + me +
                            R"(,"cwd":")" + project.string() + R"("})");
  const fs::path drop = project / ".claude" / "velmo-commune.md";
  test::write_text_file(drop_files::taken_drop_path(drop), "notes of the ended wrapper");
  make().run();
  EXPECT_EQ(test::read_text_file(drop), "notes of the ended wrapper");
  EXPECT_FALSE(fs::exists(drop_files::taken_drop_path(drop)));
}

TEST_F(WrapperLoop, PassiveContextFollowsEveryTurnsMessage) {
  test::write_text_file(veskery::pulse_file("velmo"),
                        "[{\"epoch\":" + std::to_string(veskery::now_epoch_secs() + 600) + ",\"message\":\"stand up\"}]");
  polls = {{0, "<EVENT type=\"msg\" from=\"a\">x</EVENT>"}};
  auto s = make();
  s.run();
  ASSERT_EQ(claude_calls.size(), 2u);
  EXPECT_NE(claude_calls[1].find("x</EVENT>\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]"), std::string::npos);
  EXPECT_NE(claude_calls[1].find("\"stand up\""), std::string::npos);
}

// The wrapper's own envelopes go straight to its session, never through a
// poll: a commune drop's text is escaped as a msg body is, its CR kept; a
// signoff drop's text goes into the final commune as it is.
TEST_F(WrapperLoop, DropTextsReachTheirTurnsAsComposedForTheSession) {
  const fs::path dir = home_.path() / "proj" / ".claude";
  const std::string text = "a <b> & \"c\"\r\nd";
  const auto announce = [&](const std::string& kind) {
    test::write_text_file(dir / ("velmo-" + kind + ".md"), text);
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + (dir / ("velmo-" + kind + ".md")).string() +
           "\" from=\"velmo\"></EVENT>";
  };
  polls = {{0, announce("commune")}, {0, announce("signoff")}};
  make().run();
  ASSERT_EQ(claude_calls.size(), 3u);
  EXPECT_NE(claude_calls[1].find("\">a &lt;b&gt; &amp; &quot;c&quot;\r<br>d</EVENT>"), std::string::npos)
      << claude_calls[1];
  EXPECT_NE(claude_calls[2].find("\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>a <b> & \"c\"\r\nd</EVENT>"),
            std::string::npos)
      << claude_calls[2];
}


TEST_F(WrapperTurns, OutageKeepsEveryMessageAndAnswersThemInOrderOnce) {
  cli_up_unless_down();
  down = true;
  polls = {{0, msg("bob", "m1")}, {0, msg("bob", "m2")}, {0, msg("bob", "m3")}, {0, "PULSE_TRIGGER (x)"}};
  std::vector<size_t> waiting;
  on_poll = [&](size_t n) {
    waiting.push_back(on_disk().messages.size());
    if (n == 4) {
      now += seconds(31);
      down = false;
    }
  };
  make().run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:m1", "re:m2", "re:m3"}));
  // m1 failed; the pulse at the end of its pause is its next try, then m2
  // and m3: the later ones waited behind it.
  EXPECT_EQ(resumes(), 4u);
  EXPECT_EQ(pulse_runs(), 0u);
  EXPECT_EQ(waiting, (std::vector<size_t>{0, 1, 2, 3, 0, 0, 0}));  // recorded before each poll
  EXPECT_EQ(poll_args.at(1).at(5), "30");  // the wrapper wakes for the next try
  const auto self = replies_to("velmo");
  ASSERT_EQ(self.size(), 2u);  // once when it fails, once when it answers again
  EXPECT_EQ(self[0], turn::unavailable_notice(strings::trim(OVERLOADED)));
  EXPECT_EQ(self[1], turn::recovered_notice());
  EXPECT_TRUE(logged("session turn failed (exit=1): API Error: Repeated 529 Overloaded errors."));
  EXPECT_TRUE(logged("session turn answered after 1 failed tries"));
  EXPECT_TRUE(store_empty());
}

TEST_F(WrapperTurns, TriesComeWithGrowingPausesAndSelfIsToldOnce) {
  cli_up_unless_down();
  down = true;
  polls = {{0, msg("bob", "m1")}};
  for (int i = 0; i < 7; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
  on_poll = [&](size_t n) {
    if (n > 1) now += seconds(std::stoll(poll_args.back().at(5)));
  };
  make().run();
  std::vector<std::string> intervals;
  for (size_t i = 1; i < poll_args.size(); ++i) intervals.push_back(poll_args[i].at(5));
  // Seven pulses, each ending a pause and so the message's next try, then
  // three empty polls (each after a try of the message) end the loop.
  EXPECT_EQ(intervals, (std::vector<std::string>{"30", "60", "120", "240", "480", "600", "600", "600", "600", "600"}));
  EXPECT_EQ(pulse_runs(), 0u);
  EXPECT_EQ(resumes(), 1u + 7u + 2u);  // its first try, one per pulse, one after each of two empty polls
  EXPECT_EQ(replies_to("bob").size(), 0u);
  EXPECT_EQ(replies_to("velmo").size(), 1u);
  const auto rec = on_disk();
  EXPECT_EQ(rec.messages, std::vector<std::string>{msg("bob", "m1")});
  EXPECT_TRUE(rec.told_self);
  EXPECT_EQ(rec.refusals, 0u);  // an overload is no one message's fault
}

TEST_F(WrapperTurns, FailedRunsDeliverNothingOfTheirOutput) {
  struct Case {
    const char* what;
    subprocess::CapturedOutput out;
  };
  auto timed_out = printed("[[REPLY]]late[[/REPLY]]", -1);
  timed_out.timed_out = true;
  auto cut = printed("[[REPLY]]huge[[/REPLY]]");
  cut.output_cut = true;
  const Case cases[] = {
      {"exit 1", printed("API Error: 400 bad\n[[REPLY]]partial[[/REPLY]]", 1)},
      {"timed out", timed_out},
      {"output past the limit", cut},
  };
  for (const auto& c : cases) {
    deliveries.clear();
    claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      if (cmd.args.at(1) == "--session-id") return printed("ready");
      return c.out;
    };
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    fs::remove_all(veskery::pending_dir("velmo-psyche"));
    polls = {{0, msg("bob", "ask")}};
    make().run();
    EXPECT_TRUE(replies_to("bob").empty()) << c.what;
    EXPECT_EQ(on_disk().messages.size(), 1u) << c.what;
  }
  EXPECT_TRUE(logged("session turn failed (exit=1): API Error: 400 bad;"));
  EXPECT_TRUE(logged("session turn failed (exit=-1): no answer within 1800 s; stopped"));
  EXPECT_TRUE(logged("session turn failed (exit=-1): more than 16 MiB of output"));
  for (const auto& cmd : claude_cmds) EXPECT_EQ(cmd.output_limit, turn::OUTPUT_LIMIT);
}

// What an earlier wrapper owed, here in the queue's first form (one
// document), is answered first, and the document goes once moved in.
TEST_F(WrapperTurns, ANewWrapperAnswersWhatTheLastOneOwedFirst) {
  test::write_text_file(veskery::pending_file("velmo-psyche"),
                        R"({"messages":["<EVENT type=\"msg\" from=\"bob\">m1</EVENT>\n"],)"
                        R"("outbox":[{"target":"carol","from":"velmo-psyche","body":"earlier answer"}],"told_self":true})");
  cli_up_unless_down();
  size_t polls_before_m1 = 99;
  auto answer = claude;
  claude = [&](const subprocess::Command& cmd) {
    if (body_in(cmd) == "m1") polls_before_m1 = poll_args.size();
    return answer(cmd);
  };
  polls = {{0, msg("bob", "m2")}};
  make().run();
  EXPECT_EQ(polls_before_m1, 0u);
  EXPECT_EQ(deliveries.at(0), (Delivery{"carol", "velmo-psyche", "earlier answer"}));
  EXPECT_EQ(deliveries.at(1), (Delivery{"velmo", "velmo-psyche", turn::recovered_notice()}));
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:m1", "re:m2"}));
  EXPECT_TRUE(logged("pending: 1 message(s) wait from an earlier wrapper"));
  EXPECT_FALSE(fs::exists(veskery::pending_file("velmo-psyche")));
  EXPECT_TRUE(store_empty());
}

TEST_F(WrapperTurns, LostSessionIsStartedAfreshAndTheMessageTriedInIt) {
  std::set<std::string> sessions;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    const std::string& uuid = cmd.args.at(2);
    if (cmd.args.at(1) == "--session-id") {
      sessions.insert(uuid);
      return printed("ready");
    }
    if (sessions.count(uuid) == 0) {
      auto out = printed("", 1);
      out.stderr = "No conversation found with session ID: " + uuid + "\n";
      return out;
    }
    return printed("[[REPLY]]re:" + body_in(cmd) + "[[/REPLY]]");
  };
  polls = {{0, msg("bob", "m1")}};
  on_poll = [&](size_t) { sessions.clear(); };
  auto s = make();
  s.run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:m1"}));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(s.session().gen, 5u);  // 3, then one per start
  EXPECT_EQ(live::context_history::read_psyche_status("velmo")->generation, 5u);
  EXPECT_NE(claude_calls.back().find(s.session().uuid), std::string::npos);
  EXPECT_TRUE(logged("is lost (No conversation found with session ID: "));
  EXPECT_TRUE(replies_to("velmo").empty());  // answered in the same turn: no outage
}

TEST_F(WrapperTurns, ASessionIsTakenOnlyWhenItsStartReachedTheCli) {
  struct Case {
    const char* what;
    Result<subprocess::CapturedOutput> start;
    bool taken;
  };
  auto in_use = printed("", 1);
  in_use.stderr = "Error: Session ID x is already in use.\n";
  const Case cases[] = {
      {"the CLI is missing", Error("posix_spawn failed: No such file or directory"), false},
      {"the model call failed", printed("Not logged in · Please run /login\n", 1), true},
      {"the id is already in use", in_use, true},
      {"it answered", printed("ready"), true},
  };
  for (const auto& c : cases) {
    fs::remove(veskery::status_file("velmo"));
    claude = [&](const subprocess::Command&) { return c.start; };
    auto s = make();
    s.init_session();
    EXPECT_EQ(!s.session().uuid.empty(), c.taken) << c.what;
    EXPECT_EQ(s.session().gen, c.taken ? 4u : 3u) << c.what;
  }
  EXPECT_TRUE(logged("init_session: claude could not be started (posix_spawn failed: No such file or directory); "
                     "no session yet"));
}

TEST_F(WrapperTurns, CliMissingAtStartThenPresent) {
  bool missing = true;
  cli_up_unless_down();
  auto present = claude;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (missing) return Error("posix_spawn failed: No such file or directory");
    return present(cmd);
  };
  polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (x)"}};
  on_poll = [&](size_t n) {
    if (n == 2) {
      missing = false;
      now += seconds(30);
    }
  };
  auto s = make();
  s.run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:m1"}));
  // Every try starts a session first; only the one that ran is resumed, by
  // m1's try that the pulse at the end of its pause starts.
  ASSERT_EQ(claude_cmds.size(), 4u);
  EXPECT_EQ(claude_cmds[2].args.at(1), "--session-id");
  EXPECT_EQ(claude_cmds[3].args, (std::vector<std::string>{"-p", "--resume", claude_cmds[2].args.at(2)}));
  EXPECT_EQ(body_in(claude_cmds[3]), "m1");
  EXPECT_EQ(s.session().gen, 4u);
  EXPECT_EQ(replies_to("velmo").size(), 2u);
}

TEST_F(WrapperTurns, AFailedDeliveryIsKeptAndTriedWithTheNextTurn) {
  cli_up_unless_down();
  undeliverable = {"bob"};
  polls = {{0, msg("bob", "m1")}, {0, msg("carol", "m2")}};
  on_poll = [&](size_t n) {
    if (n == 2) {
      EXPECT_EQ(on_disk().outbox, (std::vector<pending::Delivery>{{"bob", "velmo-psyche", "re:m1"}}));
      undeliverable.clear();
    }
  };
  make().run();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"bob", "velmo-psyche", "re:m1"}, {"carol", "velmo-psyche", "re:m2"}}));
  EXPECT_TRUE(logged("[MARKER] delivery to bob failed: spool full"));
  EXPECT_TRUE(logged("[MARKER] 1 delivery(ies) kept for the next turn"));
  EXPECT_TRUE(store_empty());
}

// One sender's answers arrive in the order they were given: after a failed
// delivery, later answers to that target wait behind it, while answers to
// others go on.
TEST_F(WrapperTurns, AnswersToOneSenderKeepTheirOrderPastAFailedDelivery) {
  cli_up_unless_down();
  polls = {{0, msg("bob", "m1")}, {0, msg("carol", "m2")}, {0, msg("bob", "m3")}};
  undeliverable_bodies = {"re:m1"};  // bob's spool is locked just for that one
  on_poll = [&](size_t n) {
    if (n == 4) undeliverable_bodies.clear();
  };
  make().run();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"carol", "velmo-psyche", "re:m2"},
                                               {"bob", "velmo-psyche", "re:m1"},
                                               {"bob", "velmo-psyche", "re:m3"}}));
  EXPECT_TRUE(store_empty());
}

TEST_F(WrapperTurns, RepliesGoOnlyToSendersThatArePerchIds) {
  cli_up_unless_down();
  polls = {{0, msg("-rf", "a")}, {0, msg(".registry", "b")}, {0, msg("ev&#x1B;il", "c")}, {0, msg("a&amp;b", "d")}};
  make().run();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"a&b", "velmo-psyche", "re:d"}}));
  EXPECT_TRUE(logged("[MARKER] REPLY refused: the sender's id is no perch id (\"-rf\")"));
  EXPECT_TRUE(logged("[MARKER] REPLY refused: the sender's id is no perch id (\".registry\")"));
  EXPECT_TRUE(logged("[MARKER] REPLY refused: the sender's id holds a control character (\"ev&#x1B;il\")"));
}

TEST_F(WrapperTurns, FailedPulseTriesTheAlternateCliAndDeliversNothingOfTheFailure) {
  claude = [](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (cmd.args.at(1) == "--session-id") return printed("ready");
    if (cmd.exe == "dlx") return printed("[[NOTIFY]]awake[[/NOTIFY]]");
    return printed("[[NOTIFY]]junk[[/NOTIFY]]\nAPI Error: 500 boom", 1);
  };
  polls = {{0, "PULSE_TRIGGER (1)"}};
  auto s = make();
  s.run();
  EXPECT_EQ(s.session().cli_binary, "dlx");
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"velmo", "velmo-psyche", "awake"}}));
  EXPECT_TRUE(logged("pulse turn failed (exit=1): [[NOTIFY]]junk[[/NOTIFY]]"));
}

// A message whose request the API refuses ("Prompt is too long") spoils the
// session that holds it: each next try runs on a fresh session, each
// refusal counts, and after MAX_REFUSALS it is set aside: its sender hears
// the CLI's line, Self hears once, and the messages behind it run on a
// fresh session too.
TEST_F(WrapperTurns, AMessageTheCliAlwaysRefusesIsSetAsideAndTheNextOnesRun) {
  const std::string too_long = "Prompt is too long";
  cli_up_unless_down();
  auto up = claude;
  claude = [&](const subprocess::Command& cmd) {
    if (cmd.args.at(1) == "--resume" && body_in(cmd) == "bad") return Result<subprocess::CapturedOutput>(printed(too_long + "\n", 1));
    return up(cmd);
  };
  polls = {{0, msg("bob", "bad")}, {0, msg("carol", "g1")}, {0, msg("carol", "g2")}};
  for (int i = 0; i < 6; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
  on_poll = [&](size_t n) {
    if (n > 3) now += seconds(std::stoll(poll_args.back().at(5)));  // the pulses come when their wait is over
  };
  make().run();
  size_t bad_runs = 0;
  for (const auto& c : claude_cmds) bad_runs += c.args.at(1) == "--resume" && body_in(c) == "bad";
  EXPECT_EQ(bad_runs, MAX_REFUSALS);
  EXPECT_EQ(starts(), 1u + MAX_REFUSALS);  // the first, then one after each refusal
  // Each try of "bad" after the first, and g1, ran on a session started just before.
  std::string started;
  for (const auto& c : claude_cmds) {
    if (c.args.at(1) == "--session-id") {
      started = c.args.at(2);
    } else if (body_in(c) == "g1") {
      EXPECT_NE(claude_cmds.at(0).args.at(2), started);
      EXPECT_EQ(c.args.at(2), started);
    }
  }
  EXPECT_EQ(replies_to("carol"), (std::vector<std::string>{"re:g1", "re:g2"}));
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{turn::set_aside_reply("velmo-psyche", MAX_REFUSALS, too_long)});
  const auto self = replies_to("velmo");
  ASSERT_EQ(self.size(), 1u);  // a refused message is no outage
  EXPECT_NE(self[0].find("set a message from bob aside unanswered"), std::string::npos) << self[0];
  const auto letters = dead_letters::read(veskery::perch_dir("velmo-psyche"));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].first, msg("bob", "bad"));
  EXPECT_EQ(letters[0].second, "the agent CLI failed on it 5 times: " + too_long);
  EXPECT_TRUE(store_empty());
}

// A turn that the wrapper's own stop ended says nothing about the CLI: no
// notice to Self, no refusal, and the message stays for the next wrapper.
TEST_F(WrapperTurns, ATurnEndedByTheStopIsNoFailure) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  stop_fd = p[0];
  cli_up_unless_down();
  auto up = claude;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (cmd.args.at(1) == "--session-id") return up(cmd);
    EXPECT_EQ(::write(p[1], "s", 1), 1);
    auto out = printed("", -1);
    out.stopped = true;
    return out;
  };
  polls = {{0, msg("bob", "m1")}};
  make().run();
  EXPECT_TRUE(deliveries.empty());
  const auto left = on_disk();
  EXPECT_EQ(left.messages, std::vector<std::string>{msg("bob", "m1")});
  EXPECT_FALSE(left.told_self);
  EXPECT_EQ(left.refusals, 0u);
  EXPECT_TRUE(logged("session turn ended by the wrapper's stop; the message stays queued"));
  ::close(p[0]);
  ::close(p[1]);
}

// A CLI that keeps no session: one fresh start after the loss, then plain
// tries, until a resume succeeds again.
TEST_F(WrapperTurns, ALostSessionIsStartedAfreshOnceUntilAResumeSucceeds) {
  claude = [](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (cmd.args.at(1) == "--session-id") return printed("ready");
    auto out = printed("", 1);
    out.stderr = "No conversation found with session ID: " + cmd.args.at(2) + "\n";
    return out;
  };
  polls = {{0, msg("bob", "m1")}};
  for (int i = 0; i < 4; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
  on_poll = [&](size_t) { now += seconds(std::stoll(poll_args.back().at(5))); };
  make().run();
  EXPECT_EQ(starts(), 2u);  // the first start, and one fresh start
  EXPECT_GE(resumes(), 6u);
  EXPECT_EQ(logged_times("starting a fresh one"), 1u);
  EXPECT_TRUE(logged("a fresh one was started already and has not answered yet"));
  EXPECT_EQ(on_disk().refusals, 0u);  // a lost session is no refusal of the message
}

// The model overloaded for the turns that carry a message while pulses go
// through, for longer than MAX_REFUSALS tries: an outage blames no message,
// so none is set aside, and once the overload ends the message is answered.
TEST_F(WrapperTurns, AnOverloadWhilePulsesSucceedNeverSetsAMessageAside) {
  env_.set("VESK_PSYCHE_RETRY_SECS", "1");
  period = 3;
  int failed = 0;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (cmd.args.at(1) == "--session-id") return printed("ready");
    if (cmd.input.value_or("").starts_with("PULSE_TRIGGER")) return printed("[[NOTIFY]]pulse[[/NOTIFY]]");
    if (failed < 8) {
      ++failed;
      return printed(OVERLOADED, 1);
    }
    return printed("[[REPLY]]re:" + body_in(cmd) + "[[/REPLY]]");
  };
  polls = {{0, msg("bob", "m1")}};
  for (int i = 0; i < 80; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
  on_poll = [&](size_t n) {
    if (n > 1) now += seconds(std::stoll(poll_args.back().at(5)));
  };
  make().run();
  EXPECT_EQ(failed, 8) << log();
  EXPECT_GE(pulse_runs(), 5u);  // pulses went through meanwhile
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"});
  EXPECT_TRUE(dead_letters::read(veskery::perch_dir("velmo-psyche")).empty());
  EXPECT_FALSE(logged("set aside"));
  EXPECT_TRUE(logged("not counted against it"));
}

// A failure of no known kind counts against the message only once a session
// start succeeded since its last try, and each next try runs on a fresh
// session, which shows that: a message that always fails so is set aside; a
// passing outage that also fails session starts counts nothing.
TEST_F(WrapperTurns, AFailureOfNoKnownKindCountsOnlyWhileAFreshSessionWorks) {
  const std::string odd = "Segmentation fault (core dumped)";
  struct Case {
    const char* name;
    bool starts_fail;  // while the message fails
    bool set_aside;
  };
  env_.set("VESK_PSYCHE_RETRY_SECS", "1");
  for (const Case c : {Case{"the message always fails", false, true}, Case{"an outage of no known kind", true, false}}) {
    SCOPED_TRACE(c.name);
    start_over();
    bool outage_over = false;
    claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
      const bool start = cmd.args.at(1) == "--session-id";
      const bool first_start = start && starts() == 1;
      if (start) return c.starts_fail && !first_start && !outage_over ? printed(odd + "\n", 1) : printed("ready");
      if (cmd.input.value_or("").starts_with("PULSE_TRIGGER")) return printed("noted");
      if (body_in(cmd) == "odd" && !outage_over) return printed(odd + "\n", 1);
      return printed("[[REPLY]]re:" + body_in(cmd) + "[[/REPLY]]");
    };
    polls = {{0, msg("bob", "odd")}, {0, msg("carol", "g1")}};
    for (int i = 0; i < 12; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
    on_poll = [&](size_t n) {
      if (n > 2) now += seconds(std::stoll(poll_args.back().at(5)));
      if (n == 12) outage_over = true;
    };
    make().run();
    size_t odd_runs = 0;
    for (const auto& cmd : claude_cmds) odd_runs += cmd.args.at(1) == "--resume" && body_in(cmd) == "odd";
    const auto letters = dead_letters::read(veskery::perch_dir("velmo-psyche"));
    if (c.set_aside) {
      EXPECT_EQ(odd_runs, MAX_REFUSALS);
      EXPECT_EQ(starts(), MAX_REFUSALS + 1);  // the first; one before each later try, and before g1
      ASSERT_EQ(letters.size(), 1u);
      EXPECT_EQ(replies_to("carol"), std::vector<std::string>{"re:g1"});
      EXPECT_EQ(replies_to("bob"), std::vector<std::string>{turn::set_aside_reply("velmo-psyche", MAX_REFUSALS, odd)});
    } else {
      EXPECT_TRUE(letters.empty()) << log();
      EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:odd"}) << log();
      EXPECT_EQ(replies_to("carol"), std::vector<std::string>{"re:g1"});
    }
  }
}

// Only a session start that worked since the last try lets a failure of no
// known kind count: a try that failed by an outage spent the start before
// it, so the failure of no known kind after it counts nothing; the fresh
// session started for the next try shows the CLI works.
TEST_F(WrapperTurns, AFailureOfNoKnownKindAfterAnOutageTryCountsNothing) {
  const std::string odd = "Segmentation fault (core dumped)";
  cli_up_unless_down();
  auto up = claude;
  size_t tries = 0;
  claude = [&](const subprocess::Command& cmd) -> Result<subprocess::CapturedOutput> {
    if (cmd.args.at(1) != "--resume" || body_in(cmd) != "m1") return up(cmd);
    ++tries;
    if (tries == 1) return printed(OVERLOADED, 1);
    if (tries == 2) return printed(odd + "\n", 1);
    return up(cmd);
  };
  polls = {{0, msg("bob", "m1")}, {0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}};
  std::vector<uint32_t> counted;  // against m1, before each poll
  on_poll = [&](size_t) {
    counted.push_back(on_disk().refusals);
    now += seconds(std::stoll(poll_args.back().at(5)));  // the pulse comes when the pause is over
  };
  make().run();
  EXPECT_EQ(tries, 3u);
  ASSERT_GE(counted.size(), 3u);
  EXPECT_EQ(counted, std::vector<uint32_t>(counted.size(), 0)) << log();
  EXPECT_EQ(logged_times("not counted against it"), 2u) << log();
  EXPECT_EQ(starts(), 2u);  // the first, and a fresh one after the failure of no known kind
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"});
}

// An automatic notice gets no automatic notice back: one set aside after its
// tries were refused sends its sender nothing, and Self hears of it.
TEST_F(WrapperTurns, AnAutomaticNoticeSetAsideGetsNoReply) {
  const std::string too_long = "Prompt is too long";
  const std::string notice = turn::queue_full_reply("tosk-psyche", pending::MAX_MESSAGES, pending::MAX_BYTES >> 20);
  ASSERT_TRUE(turn::is_automatic_notice(msg("tosk-psyche", notice)));
  cli_up_unless_down();
  auto up = claude;
  claude = [&](const subprocess::Command& cmd) {
    if (cmd.args.at(1) == "--resume" && body_in(cmd) != "g1" && !body_in(cmd).empty()) {
      return Result<subprocess::CapturedOutput>(printed(too_long + "\n", 1));
    }
    return up(cmd);
  };
  polls = {{0, msg("tosk-psyche", notice)}, {0, msg("carol", "g1")}};
  for (int i = 0; i < 6; ++i) polls.push_back({0, "PULSE_TRIGGER (x)"});
  on_poll = [&](size_t n) {
    if (n > 2) now += seconds(std::stoll(poll_args.back().at(5)));
  };
  make().run();
  EXPECT_TRUE(replies_to("tosk-psyche").empty()) << log();
  EXPECT_EQ(replies_to("carol"), std::vector<std::string>{"re:g1"});
  const auto letters = dead_letters::read(veskery::perch_dir("velmo-psyche"));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].first, msg("tosk-psyche", notice));
  size_t told = 0;
  for (const auto& n : replies_to("velmo")) told += n.find("tosk-psyche") != std::string::npos;
  EXPECT_EQ(told, 1u) << log();
}

// One answer holds at most MAX_MARKERS deliveries; the rest are dropped with
// a line.
TEST_F(WrapperTurns, AnAnswerDeliversAtMostMaxMarkers) {
  std::string many;
  for (size_t i = 0; i < MAX_MARKERS + 50; ++i) many += "[[REPLY]]r" + std::to_string(i) + "[[/REPLY]]\n";
  answers["claude"] = many;
  polls = {{0, msg("bob", "m1")}};
  make().run();
  EXPECT_EQ(replies_to("bob").size(), MAX_MARKERS);
  EXPECT_EQ(replies_to("bob").back(), "r" + std::to_string(MAX_MARKERS - 1));
  EXPECT_TRUE(logged("[MARKER] 50 more REPLY/NOTIFY marker(s) dropped"));
}

// The poll hands its line over in the perch before it acknowledges it: that
// line is the turn's message. One an earlier poll left (its wrapper was
// killed) joins the queue first, and one already in the queue (the wrapper
// ended before it removed the file) is not taken twice.
TEST_F(WrapperTurns, ALineThePollHandedOverIsTakenOnce) {
  cli_up_unless_down();
  const fs::path perch = veskery::perch_dir("velmo-psyche");
  const fs::path dir = veskery::handover_dir_in(perch);
  fs::create_directories(dir);
  test::write_text_file(veskery::handover_file_in(dir, 1, 7), msg("bob", "left"));
  test::write_text_file(veskery::handover_file_in(dir, 2, 7), msg("bob", "recorded"));
  const fs::path store = veskery::pending_dir("velmo-psyche");
  fs::create_directories(store);
  test::write_text_file(veskery::pending_entry_file_in(store, {veskery::PendingKind::Message, 1}),
                        R"({"message":"<EVENT type=\"msg\" from=\"bob\">recorded</EVENT>\n","origin":")" +
                            veskery::handover_file_in(dir, 2, 7).filename().native() + "\"}");
  polls = {{0, "stdout that is not the line\n"}};
  on_poll = [&](size_t n) {
    if (n == 1) test::write_text_file(veskery::handover_file_in(dir, 3, 7), msg("bob", "handed"));
  };
  make().run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:recorded", "re:left", "re:handed"}));
  EXPECT_TRUE(handover::waiting(perch).empty());
}

// A line from the spool whose row cannot be marked delivered (a full disk)
// keeps its file, answered or not: the poll passes over a row whose line
// waits, and would hand the row over again were the file gone. Once the mark
// can be made, the file goes.
TEST_F(WrapperTurns, AHandOverFileStaysWhileItsRowCannotBeMarked) {
  cli_up_unless_down();
  const std::string id = "velmo-psyche";
  const fs::path perch = veskery::perch_dir(id);
  ASSERT_TRUE(spool::spool_message(id, "bob", "m1", veskery::veskery_dir()).ok());
  const auto row = spool::last_row_id(id, veskery::veskery_dir());
  ASSERT_TRUE(row.ok());
  const auto exec = [&](const char* sql) {
    auto conn = spool::open(id, veskery::veskery_dir());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec(sql).ok());
  };
  exec("CREATE TRIGGER full BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  polls = {{0, "stdout that is not the line\n"}, {0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}};
  std::vector<bool> file_there;
  on_poll = [&](size_t n) {
    if (n == 1) ASSERT_TRUE(handover::put(perch, msg("bob", "m1"), *row).ok());
    if (n == 2) {  // the message was answered; its mark failed
      file_there.push_back(!handover::waiting(perch).empty());
      exec("DROP TRIGGER full");
    }
  };
  make().run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:m1"}));
  EXPECT_EQ(file_there, (std::vector<bool>{true}));
  EXPECT_TRUE(handover::waiting(perch).empty());
  EXPECT_EQ(*spool::pending_count(id, veskery::veskery_dir()), 0);
}

// A hand-over file is the message's one copy on disk until the queue's record
// of it is there. With room for the record, the file goes at once; without
// (the disk filled between the poll's store and the record), the message is
// answered from memory, its line is taken once, and its file stays until the
// message is answered, never to be taken up again.
TEST_F(WrapperTurns, AHandOverFileFollowsItsMessageAndItsLineIsTakenOnce) {
  const struct {
    bool room;  // for the queue's record
    bool down;  // the first try fails
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const auto [room, first_fails] : cases) {
    SCOPED_TRACE(fmt::format("room={} first_fails={}", room, first_fails));
    claude_calls.clear();
    deliveries.clear();
    poll_args.clear();
    test::write_text_file(veskery::ready_file("velmo-psyche"), "");
    const fs::path perch = veskery::perch_dir("velmo-psyche");
    const fs::path dir = veskery::handover_dir_in(perch);
    const fs::path store = veskery::pending_dir("velmo-psyche");
    const fs::path line = veskery::handover_file_in(dir, 1, 7);
    fs::remove_all(store);
    fs::create_directories(dir);
    cli_up_unless_down();
    down = first_fails;
    polls = {{0, "stdout that is not the line\n"}, {0, "PULSE_TRIGGER (1)"}, {0, "PULSE_TRIGGER (2)"}};
    std::vector<bool> file_there;
    std::vector<size_t> recorded;
    on_poll = [&](size_t n) {
      file_there.push_back(fs::exists(line));
      recorded.push_back(on_disk().messages.size());
      if (n == 1) {
        if (!room) test::write_text_file(store, "in the way");
        test::write_text_file(line, msg("bob", "m1"));
      }
      if (n == 2) {  // the failed try's pause ends, and the CLI answers again
        now += seconds(31);
        down = false;
      }
    };
    // A line taken again and again would be answered for ever.
    on_claude = [&](const subprocess::Command&) {
      if (claude_calls.size() > 8) fs::remove(veskery::ready_file("velmo-psyche"));
    };
    make().run();
    EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:m1"});
    size_t tries = 0;
    for (const auto& c : claude_calls) tries += c.find(">m1</EVENT>") != std::string::npos;
    EXPECT_EQ(tries, first_fails ? 2u : 1u);
    // After the first turn: the file is gone when the record holds the
    // message or it was answered, and is its one copy while it waits
    // unrecorded.
    ASSERT_GE(file_there.size(), 3u);
    EXPECT_EQ(recorded.at(1), room && first_fails ? 1u : 0u);
    EXPECT_EQ(file_there.at(1), !room && first_fails);
    EXPECT_FALSE(file_there.at(2));  // answered: the file went
    EXPECT_FALSE(fs::exists(line));
    EXPECT_EQ(logged("pending: could not record a message") > 0, !room);
    fs::remove_all(store);
  }
}

// A line the poll stored from the Psyche's spool names its row: the wrapper
// marks that row delivered before the file goes, so that a poll ended
// between its store and its mark leaves nothing to hand over again.
TEST_F(WrapperTurns, ALineFromTheSpoolHasItsRowMarkedBeforeItsFileGoes) {
  cli_up_unless_down();
  const fs::path base = veskery::veskery_dir();
  const fs::path perch = veskery::perch_dir("velmo-psyche");
  ASSERT_TRUE(spool::spool_message("velmo-psyche", "bob", "spooled", base));
  const auto rows = spool_take::peek_batch("velmo-psyche", base, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const int64_t row = rows->front().id;
  polls = {{0, "stdout that is not the line\n"}};
  on_poll = [&](size_t n) {
    if (n == 1) ASSERT_TRUE(handover::put(perch, msg("bob", "spooled"), row));
  };
  make().run();
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{"re:spooled"});
  EXPECT_TRUE(handover::waiting(perch).empty());
  const auto left = spool_take::peek_batch("velmo-psyche", base, 0);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the row was not marked delivered";
}

// A hand-over file that is no line (planted, damaged) is set aside unread,
// never removed, and the lines beside it are answered.
TEST_F(WrapperTurns, AHandOverFileThatIsNoLineIsSetAsideAndTheOthersAreAnswered) {
  cli_up_unless_down();
  const fs::path perch = veskery::perch_dir("velmo-psyche");
  const fs::path dir = veskery::handover_dir_in(perch);
  const fs::path planted = veskery::handover_file_in(dir, 1, 7);
  fs::create_directories(planted);
  test::write_text_file(planted / "inside", "kept");
  test::write_text_file(veskery::handover_file_in(dir, 2, 7), msg("bob", "beside"));
  polls = {{0, "stdout that is not the line\n"}};
  make().run();
  EXPECT_EQ(replies_to("bob"), (std::vector<std::string>{"re:beside"}));
  EXPECT_TRUE(handover::waiting(perch).empty());
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(planted.filename().native() + ".unreadable-")) {
      ++aside;
      EXPECT_EQ(test::read_text_file(entry.path() / "inside"), "kept");
    }
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_TRUE(logged("a line the poll handed over cannot be read"));
}

// A full queue takes nothing more: the message is kept as a dead letter, its
// sender hears why, and Self hears once while the queue stays full.
TEST_F(WrapperTurns, AFullQueueSetsAMessageAsideWithAReply) {
  const fs::path store = veskery::pending_dir("velmo-psyche");
  fs::create_directories(store);
  for (uint64_t seq = 1; seq <= pending::MAX_MESSAGES; ++seq) {
    test::write_text_file(veskery::pending_entry_file_in(store, {veskery::PendingKind::Message, seq}),
                          R"({"message":"waiting"})");
  }
  cli_up_unless_down();
  down = true;
  polls = {{0, msg("bob", "late")}, {0, msg("dave", "later")}};
  make().run();
  const std::string reply = turn::queue_full_reply("velmo-psyche", pending::MAX_MESSAGES, pending::MAX_BYTES >> 20);
  EXPECT_EQ(replies_to("bob"), std::vector<std::string>{reply});
  EXPECT_EQ(replies_to("dave"), std::vector<std::string>{reply});
  const auto self = replies_to("velmo");
  ASSERT_EQ(self.size(), 2u);  // the outage, and the full queue once
  EXPECT_NE(self[1].find("queue is full"), std::string::npos) << self[1];
  const auto letters = dead_letters::read(veskery::perch_dir("velmo-psyche"));
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].first, msg("bob", "late"));
  EXPECT_EQ(on_disk().messages.size(), pending::MAX_MESSAGES);
}

}  // namespace
}  // namespace vesk::wrapper::loop
