// Files that are not what they seem: a FIFO or a link to /dev/zero where a
// perch record or an alarm store should be, a listing that runs out of
// descriptors, and a copied perch directory. No command hangs, reads without
// end, says "no perches" when it could not look, or takes a copy for the original.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "poll_fixture.hpp"
#include "support/perch_files.hpp"

namespace vesk::test {
namespace {

class PerchFileFaults : public PollE2E {
 protected:
  // A perch "weird" whose info.json is replaced by `plant`, next to a sound perch "sound".
  void lay_out(const std::function<void(const fs::path&)>& plant) {
    write_perch(home, "sound", record_json("sound", "\"BUSY\""));
    const fs::path weird = write_perch(home, "weird", record_json("weird", "\"BUSY\""));
    fs::remove(weird / "info.json");
    plant(weird / "info.json");
  }
};

void plant_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }
void plant_zero(const fs::path& p) { fs::create_symlink("/dev/zero", p); }

TEST_F(PerchFileFaults, ARecordThatIsNoRegularFileHangsNoCommand) {
  for (const auto& plant : {plant_fifo, plant_zero}) {
    fs::remove_all(home);
    lay_out(plant);
    const auto list = vesk({"list", "--all"}, {}, 5s);
    EXPECT_FALSE(list.timed_out);
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("sound"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("weird"), std::string::npos) << list.out;

    const auto doctor = vesk({"doctor"}, {}, 5s);
    EXPECT_FALSE(doctor.timed_out);
    EXPECT_NE(doctor.out.find("perch 'weird': info.json cannot be read"), std::string::npos) << doctor.out;

    const auto whoami = vesk({"whoami"}, {}, 5s);
    EXPECT_FALSE(whoami.timed_out);
    EXPECT_EQ(whoami.code, 1);

    const auto stop = vesk({"stop", "--all"}, {}, 5s);
    EXPECT_FALSE(stop.timed_out);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_NE(stop.out.find("sound"), std::string::npos) << stop.out;
  }
}

TEST_F(PerchFileFaults, AnAlarmStoreThatIsNoRegularFileKeepsThePollGoing) {
  for (const auto& plant : {plant_fifo, plant_zero}) {
    fs::remove_all(home);
    fs::create_directories(home / "pulses");
    plant(home / "pulses" / "me.json");
    auto poll = start_poll({"poll", "me", "--live"});
    ASSERT_TRUE(poll->running());
    // The poll sets the planted file aside (never reading it) and says so.
    auto line = poll->read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("ALARM STORE SET ASIDE"), std::string::npos) << *line;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "pulses" / "me.json")));
    ASSERT_EQ(send("me", "you", "through").code, 0);
    line = poll->read_line(10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("through"), std::string::npos);
    poll->signal(SIGTERM);
    EXPECT_EQ(poll->wait(5s), 0);
  }
}

TEST_F(PerchFileFaults, ADamagedSpoolIsSaidOncePerStreakNotAtEveryTurn) {
  ASSERT_EQ(vesk({"setup", "me"}).code, 0);
  const fs::path spool = veskery() / "me" / "spool.db";
  for (const char* end : {"-wal", "-shm"}) fs::remove(spool.native() + end);
  write_text_file(spool, std::string(8192, '\x5a'));  // "file is not a database"
  // The stream poll's own pulse ends it, eight seconds after the message: by
  // then it has tried the spool three more times (after pauses of 1, 2 and
  // 4 s) and must not have said so again.
  auto poll = start_poll({"poll", "me", "--pulse-interval", "8"});
  ASSERT_EQ(send("me", "you", "still here").code, 0);
  auto line = poll->read_line(10s);
  ASSERT_TRUE(line) << poll->err();
  EXPECT_NE(line->find("still here"), std::string::npos);
  line = poll->read_line(30s);
  ASSERT_TRUE(line) << poll->err();
  EXPECT_EQ(line->rfind("PULSE_TRIGGER (", 0), 0u) << *line;
  EXPECT_EQ(poll->wait(10s), 0);
  const std::string err = poll->err();
  EXPECT_EQ(count_in(err, "could not read the spool"), 1u) << err;
}

TEST_F(PerchFileFaults, FewDescriptorsNeverShortenAListing) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  write_perch(home, "sound", record_json("sound", "\"BUSY\""));
  // Four descriptors: enough to start and to open the directory, but not to
  // hold it open while a record is read as well.
  for (const std::vector<std::string> cmd : {std::vector<std::string>{"list", "--all"},
                                             std::vector<std::string>{"stop", "--all"}}) {
    std::vector<std::string> args{"--nofile=4", VESK_BINARY};
    args.insert(args.end(), cmd.begin(), cmd.end());
    Child run("/usr/bin/prlimit", args, env, work);
    const auto code = run.wait(10s);
    const std::string out = run.read_rest(1s);
    EXPECT_EQ(out.find("No perches."), std::string::npos) << cmd[0] << ": " << out;
    if (code == 0) EXPECT_NE(out.find("sound"), std::string::npos) << cmd[0] << ": " << out << run.err();
  }
}

TEST_F(PerchFileFaults, ACopiedPerchIsNeverTakenForTheOriginal) {
  // The original's record names no owning Claude process, so only the copy
  // could answer for this session.
  write_perch(home, "orig", record_json("orig", "\"BUSY\"", "orig-session"));
  auto original = start_poll({"poll", "orig"});
  const auto orig_pid = original->pid();
  // The copy's record names "orig" and the session's own Claude process.
  const std::string claude = std::to_string(::getpid());
  write_perch(home, "copy",
              record_json("orig", std::to_string(orig_pid), "copied-session", "listener",
                          ",\"parent_pid\":" + claude));
  ChildEnv session = env;
  session.set.emplace_back("VESK_SESSION_ID", "copied-session");
  const auto whoami = run_vesk({"whoami"}, session, {}, 10s, work);
  EXPECT_EQ(whoami.out.find("orig"), std::string::npos) << whoami.out;
  const auto stop = run_vesk({"stop"}, session, {}, 10s, work);
  EXPECT_NE(stop.code, 0) << stop.out;
  EXPECT_TRUE(prints_a_later_message(*original, "orig")) << "the original's poll lives on";
  const auto stop_copy = vesk({"stop", "copy"});
  EXPECT_EQ(stop_copy.code, 0) << stop_copy.err;
  EXPECT_TRUE(prints_a_later_message(*original, "orig")) << "stopping the copy never reaches the original's poll";

  const auto doctor = vesk({"doctor"});
  EXPECT_NE(doctor.out.find("perch 'copy': its record names the perch 'orig'"), std::string::npos) << doctor.out;
  original->signal(SIGTERM);
  EXPECT_EQ(original->wait(5s), 0);
}

// A read that works ends a streak of failed ones, so damage that comes back
// later is said again, once.
TEST_F(PerchFileFaults, EachStreakOfADamagedSpoolIsSaidOnce) {
  ASSERT_EQ(vesk({"setup", "me"}).code, 0);
  const fs::path spool = veskery() / "me" / "spool.db";
  // The spool is swapped only while the poll reads none of it: the test holds
  // the perch's drain lock, as a second reader of the perch would, so no
  // connection of the poll spans the swap. SQLite finds a file's write-ahead
  // log by its name: a connection that opened the old file before the swap
  // and looked for its log after it sees the old file without its log (an
  // empty spool, since a spool keeps its pages in the log until a checkpoint),
  // sets that up anew and leaves a log beside the damaged file, which then
  // reads as a sound, empty spool.
  const auto while_the_poll_reads_nothing = [&](const std::function<void()>& swap) {
    std::optional<spool::DrainLock> lock;
    if (!eventually([&] { return (lock = spool::DrainLock::try_acquire("me", veskery())).has_value(); }, 60s)) {
      return false;
    }
    swap();
    return true;
  };
  const auto clear = [&] {
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(spool.native() + end);
  };
  // Put in place whole, by a rename, and only then is the write-ahead log
  // removed: a log left beside it holds every page, which SQLite reads over
  // whatever the main file holds.
  const auto damage = [&] {
    const fs::path aside = spool.native() + ".damaged";
    write_text_file(aside, std::string(8192, '\x5a'));  // "file is not a database"
    fs::rename(aside, spool);
    for (const char* end : {"-wal", "-shm"}) fs::remove(spool.native() + end);
    spool::touch_has_messages("me", veskery());
  };
  damage();
  auto poll = start_poll({"poll", "me"});
  std::string out;
  const auto said = [&] {
    if (auto line = poll->read_line(100ms)) out += *line + "\n";
    size_t times = 0;
    const std::string& err = poll->err();
    for (size_t at = 0; (at = err.find("could not read the spool", at)) != std::string::npos; ++at) ++times;
    return times;
  };
  ASSERT_TRUE(eventually([&] { return said() == 1; }, 60s)) << poll->err();

  ASSERT_TRUE(while_the_poll_reads_nothing(clear)) << "the poll never let go of its spool";
  ASSERT_TRUE(spool::spool_message("me", "you", "after the mend", veskery()));
  ASSERT_TRUE(eventually([&] { return said() == 1 && out.find("after the mend") != std::string::npos; }, 90s))
      << out << poll->err();
  // Marked delivered once printed: the mark is the poll's last use of the
  // spool before it waits again.
  ASSERT_TRUE(eventually([&] { return pending("me") == 0; }, 60s)) << poll->err();

  ASSERT_TRUE(while_the_poll_reads_nothing(damage)) << "the poll never let go of its spool";
  EXPECT_TRUE(eventually([&] { return said() == 2; }, 90s)) << "the second streak was never said: " << poll->err();
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(30s), 0);
  EXPECT_EQ(said(), 2u) << poll->err();
}

}  // namespace
}  // namespace vesk::test
