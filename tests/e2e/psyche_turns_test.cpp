// The Psyche's turns on the real executable when the agent CLI fails as the
// real one does: the fake CLI first on PATH, real polls, spools and TCP. No
// message may be lost, answered twice or answered with the CLI's error text.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "common/process.hpp"
#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "live/context_history.hpp"
#include "common/sqlite.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/dead_letters.hpp"
#include "live/wrapper/pending.hpp"
#include "road/handover.hpp"
#include "road/registry.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PsycheTurnsE2e : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    install_fake_cli(true, "selfs-session");
    add_git_identity();
    env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
    env_.set.push_back({"FAKE_HOST_SECONDS", "120"});
    // The host runs from its own copy, so that `claude` can vanish from PATH.
    fs::create_directories(host_dir_);
    fs::copy_file(bin_ / "claude", host_dir_ / "claude");
  }

  void TearDown() override {
    end_recorded_calls();
    LiveAgentE2e::TearDown();
  }

  // `live start` (or revive) under a host named claude, as Self runs it.
  std::unique_ptr<test::Child> live(const std::string& verb, const std::string& period = "60") {
    return std::make_unique<test::Child>((host_dir_ / "claude").string(),
                                         std::vector<std::string>{"claude-host", VESK_BINARY, "live", verb, "velmo",
                                                                  "--period", period},
                                         env_, project_);
  }

  // The line `live start` printed under its host.
  static std::string started_line(test::Child& host) {
    for (int i = 0; i < 20; ++i) {
      auto line = host.read_line(1s);
      if (line && line->starts_with("LIVE_STARTED:")) return *line;
    }
    return {};
  }

  bool wrapper_runs() const {
    const auto pid = wrapper_pid();
    return pid && process::is_process_alive(*pid) && fs::exists(veskery::ready_file("velmo-psyche"));
  }

  void send(const std::string& from, const std::string& body) {
    auto r = test::run_vesk({"send", "velmo-psyche", from}, env_, body);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The bodies waiting in a perch's spool from `from`, oldest first.
  std::vector<std::string> bodies(const std::string& id, const std::string& from) const {
    std::vector<std::string> out;
    for (const auto& r : inbox(id)) {
      if (r.from_id == from) out.push_back(r.body);
    }
    return out;
  }

  size_t calls_with(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(needle) != std::string::npos;
    return n;
  }

  size_t logged(const std::string& needle) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  bool session_started() const { return calls_with("arg:--session-id") > 0; }

  wrapper::pending::Contents pending() const { return wrapper::pending::peek(veskery::perch_dir("velmo-psyche")); }

  // What Self was told by its Psyche, but the pulses' own notes.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (auto& b : bodies("velmo", "velmo-psyche")) {
      if (b.find("pulse via") == std::string::npos) out.push_back(b);
    }
    return out;
  }

  fs::path host_dir_ = dir_.path() / "host";
};

// A store in handover/ slower than its sender waits (3 s against the
// sender's 2 s): the sender spools its own copy and the poll keeps none of
// its own, so the message is answered once, from the spool.
TEST_F(PsycheTurnsE2e, AStoreSlowerThanItsSenderWaitsIsAnsweredOnce) {
  env_.set.push_back({handover::STORE_DELAY_ENV, "3000"});
  auto host = live("start");
  // Sent to the listening poll, not to the spool.
  ASSERT_TRUE(test::eventually(
      [&] { return registry::lookup_pid("velmo-psyche", veskery::veskery_dir()).has_value(); }, 15s))
      << log();
  send("bob", "ask:slow");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:slow"});
  EXPECT_EQ(calls_with("ask:slow</EVENT>"), 1u);
}

// The inner poll killed between storing a spooled message's line and marking
// its row (its store is slow, and the kill comes while it lasts): the wrapper
// takes the line and marks the row, the next poll does not hand the row over
// again, and the message is answered once.
TEST_F(PsycheTurnsE2e, APollKilledBeforeItMarksASpooledLineIsAnsweredOnce) {
  env_.set.push_back({handover::STORE_DELAY_ENV, "3000"});
  auto host = live("start");
  ASSERT_TRUE(test::eventually(
      [&] { return registry::lookup_pid("velmo-psyche", veskery::veskery_dir()).has_value(); }, 15s))
      << log();
  send("bob", "ask:spooled");  // the store outlasts the sender, which spools the message
  std::optional<process::Identity> writer;  // the poll, known by its pid and start time
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& line : handover::waiting(veskery::perch_dir("velmo-psyche"))) {
          const auto pid = handover::row_of(line) ? veskery::handover_file_writer(line.name) : std::nullopt;
          if (pid) writer = process::identity_of(*pid);
        }
        return writer.has_value();
      },
      20s))
      << log();
  const auto pid = process::checked_pid(writer->pid);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(process::is_alive(*writer)) << "the store ended before the kill\n" << log();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:spooled"});
  EXPECT_EQ(calls_with("ask:spooled</EVENT>"), 1u);
}

TEST_F(PsycheTurnsE2e, OutageKeepsEveryMessageUntilEachGetsItsReplyInOrderOnce) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();

  test::write_text_file(fake_dir_ / "fail", "529");
  for (const char* m : {"ask:m1", "ask:m2", "ask:m3"}) send("bob", m);
  // After the first message's failed try, the pulse that ends each pause
  // shows whether the CLI works again.
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") + logged("pulse turn failed") >= 2; }, 20s))
      << log();
  test::write_text_file(fake_dir_ / "fail", "login");
  send("bob", "ask:m4");
  ASSERT_TRUE(test::eventually([&] { return logged("Not logged in") >= 1; }, 20s)) << log();
  ASSERT_TRUE(test::eventually([&] { return pending().messages.size() == 4; }, 10s)) << log();
  EXPECT_TRUE(bodies("bob", "velmo-psyche").empty());

  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return bodies("bob", "velmo-psyche").size() >= 4; }, 30s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"),
            (std::vector<std::string>{"answer:m1", "answer:m2", "answer:m3", "answer:m4"}));
  // Only the first message was tried during the outage; the others waited.
  EXPECT_EQ(calls_with("ask:m2</EVENT>"), 1u);
  const auto told = notices();
  ASSERT_EQ(told.size(), 2u) << log();
  EXPECT_NE(told[0].find("cannot answer: its agent CLI failed (API Error: Repeated 529 Overloaded errors."),
            std::string::npos)
      << told[0];
  EXPECT_NE(told[1].find("answers again"), std::string::npos) << told[1];
  EXPECT_FALSE(fs::exists(veskery::pending_dir("velmo-psyche")));
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, CliMissingAtStartThenPresent) {
  fs::remove(bin_ / "claude");
  fs::remove(bin_ / "dlx");
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return logged("init_session: claude could not be started") > 0; }, 15s)) << log();
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return bodies("velmo", "velmo-psyche").size() == 1; }, 15s)) << log();

  fs::copy_file(host_dir_ / "claude", bin_ / "claude");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  // The session that answered is the one start that reached the CLI.
  ASSERT_EQ(calls_with("arg:--session-id"), 1u);
  const std::string start = calls().at(0);
  const size_t at = start.find("arg:--session-id\narg:") + 21;
  const std::string uuid = start.substr(at, 36);
  EXPECT_EQ(calls_with("arg:--resume\narg:" + uuid), 1u);  // m1's try, which the pulse that ends its pause starts
  EXPECT_EQ(live::context_history::read_psyche_status("velmo")->generation, 1u);
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, LostSessionIsStartedAfresh) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  ASSERT_TRUE(test::eventually([&] { return logged("poll iteration 1 starting") > 0; }, 15s)) << log();
  fs::remove_all(fake_dir_ / "sessions");

  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(calls_with("arg:--session-id"), 2u);
  EXPECT_EQ(live::context_history::read_psyche_status("velmo")->generation, 2u);
  EXPECT_EQ(logged("starting a fresh one"), 1u);
  EXPECT_TRUE(bodies("velmo", "velmo-psyche").empty());  // answered in the same turn
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, WrapperKilledMidTurnAnswersTheMessageOnceAfterRevive) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const auto first = wrapper_pid();
  ASSERT_TRUE(first);

  test::write_text_file(fake_dir_ / "hang", "");
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return calls_with("ask:m1</EVENT>") == 1; }, 15s)) << log();
  EXPECT_EQ(pending().messages.size(), 1u);
  process::kill_process(*first);
  ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*first); }, 5s));
  fs::remove(fake_dir_ / "hang");

  auto revive = live("revive");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 20s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  EXPECT_EQ(calls_with("ask:m1</EVENT>"), 2u);
  EXPECT_EQ(logged("pending: 1 message(s) wait from an earlier wrapper"), 1u);
  host->signal(SIGKILL);
  revive->signal(SIGKILL);
}

// A sender whose id holds a control character reaches the Psyche as its
// escaped form; an answer to that would make a perch nobody reads.
TEST_F(PsycheTurnsE2e, ReplyToASenderThatIsNoPerchIdIsRefused) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  send("ev\x1bil", "ask:m1");
  send("bob", "ask:m2");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 15s)) << log();
  EXPECT_EQ(logged("[MARKER] REPLY refused: the sender's id holds a control character"), 1u) << log();
  EXPECT_FALSE(fs::exists(veskery::perch_dir("ev&#x1B;il")));
  EXPECT_FALSE(fs::exists(veskery::perch_dir("ev\x1bil")));
  host->signal(SIGKILL);
}

TEST_F(PsycheTurnsE2e, FloodedOutputFailsTheTurnWithoutFillingMemory) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const auto pid = wrapper_pid();
  ASSERT_TRUE(pid);
  send("bob", "flood:64");
  ASSERT_TRUE(test::eventually([&] { return logged("more than 16 MiB of output") > 0; }, 30s)) << log();
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::string line;
  uint64_t peak_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stoull(line.substr(6));
  }
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 48u * 1024u) << "64 MiB of output once cost three times its size";
  EXPECT_TRUE(bodies("bob", "velmo-psyche").empty());
  host->signal(SIGKILL);
}

// A message the model refuses as too long spoils the session that holds it:
// the CLI sends the refused prompt again with every later one, pulses
// included. Each next try runs on a fresh session, each refusal counts, and
// after MAX_REFUSALS it is set aside with a REPLY naming the CLI's line; the
// good messages behind it are answered, in order, on a fresh session, within
// a bounded time at a 1 s retry base.
TEST_F(PsycheTurnsE2e, AMessageTheModelRefusesAsTooLongIsSetAsideAndTheGoodOnesAreAnsweredInOrder) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  const auto began = std::chrono::steady_clock::now();
  send("bob", "fail:toolong (a body past the context)");
  send("carol", "ask:g1");
  send("carol", "ask:g2");
  ASSERT_TRUE(test::eventually([&] { return bodies("carol", "velmo-psyche").size() >= 2; }, 90s)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("carol", "velmo-psyche"), (std::vector<std::string>{"answer:g1", "answer:g2"}));
  EXPECT_EQ(calls_with("fail:toolong"), wrapper::loop::MAX_REFUSALS);
  EXPECT_EQ(calls_with("arg:--session-id"), 1u + wrapper::loop::MAX_REFUSALS);
  const auto bob = bodies("bob", "velmo-psyche");
  ASSERT_EQ(bob.size(), 1u) << log();
  EXPECT_NE(bob[0].find("Your message could not be answered"), std::string::npos) << bob[0];
  EXPECT_NE(bob[0].find("the last time with: Prompt is too long"), std::string::npos) << bob[0];
  size_t cannot = 0;
  size_t set_aside = 0;
  for (const auto& n : notices()) {
    cannot += n.find("cannot answer") != std::string::npos;
    set_aside += n.find("set a message from bob aside") != std::string::npos;
  }
  EXPECT_EQ(cannot, 0u) << log();  // a refused message is no outage
  EXPECT_EQ(set_aside, 1u) << log();
  const auto letters = wrapper::dead_letters::read(veskery::perch_dir("velmo-psyche"));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].first.find("fail:toolong"), std::string::npos);
  EXPECT_TRUE(pending().messages.empty());
  host->signal(SIGKILL);
}

// The model is overloaded for the turns that carry a message while pulses
// go through, for longer than MAX_REFUSALS tries: an outage is no message's
// fault, so once it ends the message is answered once, and nobody hears that
// it could not be answered.
TEST_F(PsycheTurnsE2e, AMessageWhoseTurnsAreOverloadedWhilePulsesSucceedIsAnsweredOnceTheOverloadEnds) {
  auto host = live("start", "2");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  // Failing before it writes the prompt, the CLI keeps nothing of the message
  // in the session, so the pulses that run on it carry none of it.
  test::write_text_file(fake_dir_ / "unkept", "");
  test::write_text_file(fake_dir_ / "fail", "529 messages");
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return logged("session turn failed") > wrapper::loop::MAX_REFUSALS; }, 90s))
      << log();
  EXPECT_GE(logged("[MARKER] NOTIFY to velmo"), 1u) << "no pulse went through meanwhile\n" << log();
  fs::remove(fake_dir_ / "fail");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:m1"});
  EXPECT_TRUE(wrapper::dead_letters::read(veskery::perch_dir("velmo-psyche")).empty());
  for (const auto& n : notices()) EXPECT_EQ(n.find("could not be answered"), std::string::npos) << n;
  EXPECT_EQ(logged("set aside"), 0u) << log();
  EXPECT_TRUE(pending().messages.empty());
  host->signal(SIGKILL);
}

// Bob's spool is locked while both of his answers are due: the first
// delivery fails, the second waits behind it, and once the lock is gone his
// spool holds them in the order they were given.
TEST_F(PsycheTurnsE2e, TwoAnswersToOneSenderWhoseFirstDeliveryFailsArriveInOrder) {
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  ASSERT_EQ(test::run_vesk({"send", "bob", "carol"}, env_, "his spool exists").code, 0);
  auto spool = sqlite::Connection::open(veskery::spool_file_in(veskery::perch_dir("bob")));
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->exec("BEGIN EXCLUSIVE"));
  send("bob", "ask:first");
  ASSERT_TRUE(test::eventually([&] { return logged("[MARKER] delivery to bob failed") >= 1; }, 20s)) << log();
  send("bob", "ask:second");
  ASSERT_TRUE(test::eventually([&] { return pending().outbox.size() == 2; }, 30s)) << log();
  ASSERT_TRUE(spool->exec("COMMIT"));
  ASSERT_TRUE(test::eventually([&] { return bodies("bob", "velmo-psyche").size() >= 2; }, 30s)) << log();
  EXPECT_EQ(bodies("bob", "velmo-psyche"), (std::vector<std::string>{"answer:first", "answer:second"}));
  host->signal(SIGKILL);
}

// A CLI that keeps no session: after the loss, one fresh start, then plain
// tries with growing pauses; never a paid start at every try.
TEST_F(PsycheTurnsE2e, ACliWhoseSessionsNeverPersistGetsOneFreshStartPerStreak) {
  test::write_text_file(fake_dir_ / "forget", "");
  auto host = live("start");
  ASSERT_TRUE(test::eventually([&] { return session_started(); }, 15s)) << log();
  send("bob", "ask:m1");
  ASSERT_TRUE(test::eventually([&] { return logged("has not answered yet") >= 3; }, 30s)) << log();
  EXPECT_EQ(calls_with("arg:--session-id"), 2u) << log();
  EXPECT_EQ(logged("starting a fresh one"), 1u);
  EXPECT_EQ(pending().messages.size(), 1u);
  host->signal(SIGKILL);
}

// A full home disk while a turn runs: the answer can be neither recorded nor
// delivered, the inner poll cannot listen; the Psyche stays up, and once
// there is room again the answer reaches its sender, once. When the wrapper
// is killed while the answer lives in its memory only, the message is still
// in the queue: the next wrapper answers it again, and no answer is lost.
class PsycheFullDiskE2e : public PsycheTurnsE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(PsycheFullDiskE2e, AFullHomeDiskDuringATurnLosesNothingAndEndsNothing) {
  const bool killed = GetParam();
  fs::create_directories(home());
  if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=12m,mode=0700") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home()};
  auto host = live("start", "5");
  ASSERT_TRUE(test::eventually([&] { return session_started() && logged("poll iteration 1 starting") > 0; }, 15s))
      << log();
  send("bob", "sleep:3 ask:full");
  ASSERT_TRUE(test::eventually([&] { return calls_with("ask:full") == 1; }, 15s)) << log();
  const fs::path filler = home() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // The turn ends meanwhile: its answer stays in memory, and a poll fails.
  ASSERT_TRUE(test::eventually(
      [&] { return logged("pending: could not record an answer") >= 1 && logged("inner poll failed") >= 1; }, 30s))
      << log();
  EXPECT_TRUE(wrapper_runs());
  EXPECT_TRUE(bodies("bob", "velmo-psyche").empty());
  EXPECT_EQ(pending().messages.size(), 1u);  // the message stays while its answer is not on disk
  std::unique_ptr<test::Child> revived;
  if (killed) {
    const auto pid = wrapper_pid();
    ASSERT_TRUE(pid);
    process::kill_process(*pid);
    ASSERT_TRUE(test::eventually([&] { return !process::is_process_alive(*pid); }, 10s));
  }
  fs::remove(filler);
  if (killed) revived = live("revive", "5");
  ASSERT_TRUE(test::eventually([&] { return !bodies("bob", "velmo-psyche").empty(); }, 60s)) << log();
  ASSERT_TRUE(answers_a_later_message()) << log();  // nothing more came before it
  EXPECT_EQ(bodies("bob", "velmo-psyche"), std::vector<std::string>{"answer:full"});
  EXPECT_EQ(calls_with("ask:full"), killed ? 2u : 1u);
  EXPECT_TRUE(test::eventually([&] { return wrapper_runs(); }, 10s));
  host->signal(SIGKILL);
  if (revived) revived->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, PsycheFullDiskE2e, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "wrapper_killed" : "wrapper_lives"); });

// Two Psyches whose queues are full (a long outage) and one message from one
// to the other: its "queue full" REPLY is an automatic notice, which gets no
// notice back, so the exchange stops at one dead letter each.
TEST_F(PsycheTurnsE2e, TwoFullQueuesAndOneMessageBetweenThemEndAtOneDeadLetterEach) {
  for (const char* psyche : {"velmo-psyche", "tosk-psyche"}) {
    const fs::path store = veskery::pending_dir(psyche);
    ASSERT_EQ(veskery::create_private_dirs(store), 0);
    for (uint64_t seq = 1; seq <= wrapper::pending::MAX_MESSAGES; ++seq) {
      test::write_text_file(veskery::pending_entry_file_in(store, {veskery::PendingKind::Message, seq}),
                            R"({"message":"<EVENT type=\"msg\" from=\"dana\">waiting</EVENT>\n"})");
    }
  }
  test::write_text_file(fake_dir_ / "fail", "529");
  auto velmo = live("start", "2");
  test::Child tosk((host_dir_ / "claude").string(),
                   {"claude-host", VESK_BINARY, "live", "start", "tosk", "--period", "2"}, env_, project_);
  struct EndTosk {
    ~EndTosk() {
      std::ifstream in(veskery::wrapper_pid_file("tosk"));
      uint32_t pid = 0;
      if (in >> pid && process::is_process_alive(pid)) process::kill_process(pid);
    }
  } end_tosk;
  const auto tosk_log = [] { return test::read_text_file(veskery::wrapper_log_file("tosk-psyche")); };
  ASSERT_TRUE(test::eventually([&] { return logged("poll iteration 2 starting") > 0; }, 30s)) << log();
  ASSERT_TRUE(test::eventually([&] { return tosk_log().find("poll iteration 2 starting") != std::string::npos; }, 30s))
      << tosk_log();

  ASSERT_EQ(test::run_vesk({"send", "tosk-psyche", "velmo-psyche"}, env_, "hello from velmo's Psyche").code, 0);
  const auto letters = [](const char* psyche) {
    return wrapper::dead_letters::read(veskery::perch_dir(psyche)).size();
  };
  ASSERT_TRUE(test::eventually([&] { return letters("velmo-psyche") >= 1; }, 30s)) << log() << tosk_log();
  // Nothing more comes while each wrapper turns a few more times.
  const size_t velmo_turns = logged("poll iteration");
  const size_t tosk_turns = test::count_in(tosk_log(), "poll iteration");
  ASSERT_TRUE(test::eventually(
      [&] {
        return logged("poll iteration") >= velmo_turns + 3 && test::count_in(tosk_log(), "poll iteration") >= tosk_turns + 3;
      },
      30s));
  EXPECT_EQ(letters("tosk-psyche"), 1u) << tosk_log();
  EXPECT_EQ(letters("velmo-psyche"), 1u) << log();
  EXPECT_EQ(test::count_in(tosk_log(), "the queue is full"), 1u) << tosk_log();
  EXPECT_EQ(logged("the queue is full"), 1u) << log();
  EXPECT_EQ(logged("it is an automatic notice: no reply"), 1u) << log();
  EXPECT_LE(inbox("tosk-psyche").size() + inbox("velmo-psyche").size(), 2u);
  velmo->signal(SIGKILL);
}

// The queue's first form, one document an older version wrote, damaged or
// planted: the agent starts all the same, the file is set aside, whatever of
// it can be read is answered, and so is a new message.
struct FirstForm {
  const char* name;
  std::function<void(const fs::path&)> write;
  std::vector<std::string> owed;  // answers to bob from the file
};

void PrintTo(const FirstForm& c, std::ostream* os) { *os << c.name; }

class PsycheFirstFormE2e : public PsycheTurnsE2e, public ::testing::WithParamInterface<FirstForm> {};

TEST_P(PsycheFirstFormE2e, TheAgentStartsAndAnswersWhatCanBeRead) {
  const fs::path perch = veskery::perch_dir("velmo-psyche");
  ASSERT_EQ(veskery::create_private_dirs(perch), 0);
  GetParam().write(veskery::pending_file("velmo-psyche"));
  auto host = live("start");
  EXPECT_NE(started_line(*host), "") << log();
  ASSERT_TRUE(test::eventually([&] { return logged("poll iteration 1 starting") > 0; }, 15s)) << log();
  send("bob", "ask:new");
  ASSERT_TRUE(test::eventually([&] { return bodies("bob", "velmo-psyche").size() > GetParam().owed.size(); }, 20s))
      << log();
  auto want = GetParam().owed;
  want.push_back("answer:new");
  EXPECT_EQ(bodies("bob", "velmo-psyche"), want);
  EXPECT_TRUE(wrapper_runs());
  EXPECT_FALSE(fs::exists(veskery::pending_file("velmo-psyche")));
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(perch)) {
    aside += e.path().filename().native().starts_with("pending.json.unreadable-");
  }
  EXPECT_EQ(aside, 1u);
  host->signal(SIGKILL);
}

std::string nested(char open, const std::string& inner, char close, size_t depth) {
  return std::string(depth, open) + inner + std::string(depth, close);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PsycheFirstFormE2e,
    ::testing::Values(
        FirstForm{"nested_arrays_200KB",
                  [](const fs::path& f) {
                    test::write_text_file(f, R"({"messages":[],"x":)" + nested('[', "", ']', 100000) + "}");
                  },
                  {}},
        FirstForm{"nested_objects_200KB",
                  [](const fs::path& f) {
                    std::string deep;
                    for (int i = 0; i < 40000; ++i) deep += "{\"a\":";
                    test::write_text_file(f, R"({"outbox":[],"x":)" + deep + "1" + std::string(40000, '}') + "}");
                  },
                  {}},
        FirstForm{"sparse_1GiB",
                  [](const fs::path& f) {
                    test::write_text_file(f, "{");
                    ASSERT_EQ(::truncate(f.c_str(), off_t{1} << 30), 0);
                  },
                  {}},
        FirstForm{"one_damaged_answer_and_two_good_messages",
                  [](const fs::path& f) {
                    test::write_text_file(
                        f, R"({"messages":["<EVENT type=\"msg\" from=\"bob\">ask:k1</EVENT>\n",)"
                           R"("<EVENT type=\"msg\" from=\"bob\">ask:k2</EVENT>\n"],)"
                           R"("outbox":[{"target":"bob","from":"velmo-psyche"}],"told_self":false})");
                  },
                  {"answer:k1", "answer:k2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
