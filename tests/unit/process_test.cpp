/*
 * Tests the process helpers against a fake process table and against real child processes. The
 * parent walk gets its entries from a map through walk, so cases can model exited parents, loops
 * and init without spawning anything, while one case runs a real chain of shells. Liveness,
 * start-time identity, pid text parsing and kill_process are checked with forked children that
 * each test reaps itself. The last test reads owner pids from a perch's info.json record.
 */
#include "common/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/subprocess.hpp"
#include "common/types.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"
#include "unit/child_modes.hpp"

namespace vesk::process {
namespace {

using Table = std::map<uint32_t, process::ProcessEntry>;

// Wraps the table as the lookup callback. A pid missing from the map reads as a process that no
// longer exists, which is how the cases model exited parents and a missing self. The walk starts
// from pid 100 unless told otherwise.
std::optional<uint32_t> walk(const Table& table, uint32_t self = 100) {
  return process::find_claude_ancestor(self, [&](uint32_t pid) -> std::optional<process::ProcessEntry> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

ProcessEntry named(uint32_t parent, std::vector<std::string> names) { return {parent, std::move(names)}; }

// A chain 100 -> 101 -> ... with the given names for each ancestor.
Table chain(size_t length, uint32_t claude_at = 0) {
  Table t;
  for (uint32_t pid = 100; pid < 100 + length; ++pid) {
    // Each pid's parent is the next number, so 100 is self, 101 the direct parent and 100+k the
    // k-th ancestor. The last entry's parent, 100+length, is absent. With the default claude_at of
    // 0 no entry matches, since pids start at 100.
    t[pid] = named(pid + 1, {pid == claude_at ? "claude" : "bash"});
  }
  return t;
}

struct WalkCase {
  const char* name;
  Table table;
  std::optional<uint32_t> expected;
};

TEST(ParentWalk, FindsTheNearestClaudeAncestorElseTheDirectParent) {
  const WalkCase cases[] = {
      {"shell under claude", {{100, named(101, {"vesk"})}, {101, named(102, {"bash"})},
                              {102, named(103, {"claude"})}, {103, named(1, {"systemd"})}}, 102u},
      {"capitals and suffix", {{100, named(101, {"vesk"})}, {101, named(102, {"ClAuDe-Code"})}}, 101u},
      {"nearer claude shadows farther", {{100, named(101, {"sh"})}, {101, named(102, {"sh"})},
                                         {102, named(103, {"claude"})}, {103, named(104, {"claude"})}}, 102u},
      {"argv0 name when the command name differs", {{100, named(101, {"sh"})}, {101, named(102, {"sh"})},
                                                    {102, named(103, {"node", "claude"})}}, 102u},
      {"names that only resemble claude", {{100, named(101, {"sh"})}, {101, named(102, {"sh"})},
                                           {102, named(103, {"xclaude", "claud"})}}, 101u},
      {"no claude: direct parent", chain(20), 101u},
      {"claude as 10th ancestor", chain(20, 110), 110u},
      {"claude as 11th ancestor is never examined", chain(20, 111), 101u},
      {"direct parent exited", {{100, named(101, {"sh"})}}, 101u},
      {"self missing", {{101, named(102, {"claude"})}}, std::nullopt},
      {"parent id 0", {{100, named(0, {"sh"})}}, std::nullopt},
      {"re-parented to init", {{100, named(1, {"sh"})}, {1, named(0, {"systemd"})}}, std::nullopt},
      {"claude running as pid 1", {{100, named(1, {"sh"})}, {1, named(0, {"claude"})}}, 1u},
      {"init above the parent", {{100, named(101, {"sh"})}, {101, named(1, {"sh"})}}, 101u},
      {"loop in parent links", {{100, named(101, {"sh"})}, {101, named(102, {"sh"})},
                                {102, named(101, {"sh"})}}, 101u},
  };
  // Worked case: chain(20, 110) puts claude at the 10th ancestor and expects 110. chain(20, 111)
  // moves it one step further, and the walk falls back to the direct parent 101, so at most ten
  // ancestors are examined. A missing self, or a direct parent of 0 or of 1 without the claude
  // name, gives nothing. A loop in the parent links still ends with the direct parent.
  for (const auto& c : cases) EXPECT_EQ(walk(c.table), c.expected) << c.name;
}

// Splits on LF with no empty last element for a trailing LF: "12\n12\n" gives {"12","12"}, and
// empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(ParentWalk, RealProcessFindsItsClaudeNamedGrandparent) {
  test::TempDir dir;
  const auto claude = dir.path() / "Claude-x";
  std::filesystem::create_symlink("/bin/sh", claude);
  // The child-mode variable set to parent-pid selects what the test binary does when the inner
  // shell starts it. VESK_UNIT_BIN hands the inner shell that binary's path.
  auto env = subprocess::env_with(test::kChildModeVar, "parent-pid");
  env.emplace_back("VESK_UNIT_BIN", subprocess::self_exe().native());
  // Claude-x -> sh -> this binary: the walk passes the plain shell and stops
  // at the shell that runs under the Claude name. "; true" keeps each shell
  // from replacing itself with its last command.
  auto run = subprocess::spawn_capture_no_inherit(
      claude, {"-c", R"(/bin/sh -c '"$VESK_UNIT_BIN"; true'; echo "$$")"}, env);
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->stderr;
  // The first line comes from the test binary. The second is the outer shell's own pid from echo
  // $$, so equal lines mean the walk reported the Claude-x shell, the grandparent.
  const auto out = lines(run->stdout);
  ASSERT_EQ(out.size(), 2u) << run->stdout;
  EXPECT_EQ(out[0], out[1]);
}

TEST(Liveness, OnlyRunningProcessesInRangeAreAlive) {
  // Cases straddle the pid_t range: 0 and values from 2147483648 up lie outside 1..2147483647 and
  // must count as dead. This process and its parent must count as alive.
  const pid_t gone = test::reaped_pid();
  const std::pair<uint32_t, bool> cases[] = {
      {0, false},
      {4294967295u, false},  // (pid_t)-1 would reach every process
      {2147483648u, false},
      {static_cast<uint32_t>(gone), false},
      {static_cast<uint32_t>(::getpid()), true},
      {static_cast<uint32_t>(::getppid()), true},
  };
  for (const auto& [pid, alive] : cases) EXPECT_EQ(process::is_process_alive(pid), alive) << pid;
  EXPECT_FALSE(process::checked_pid(0));
  EXPECT_FALSE(process::checked_pid(2147483648u));
  // checked_pid accepts only 1..2147483647, the positive pid_t range, and returns the value
  // unchanged at its top.
  EXPECT_EQ(process::checked_pid(2147483647u), 2147483647);
}

// A pid names a process only together with its start time: a process that
// got the number of one that ended has another.
TEST(Identity, APidWithItsStartTimeNamesOneProcess) {
  const auto me = static_cast<uint32_t>(::getpid());
  const auto started = process::start_time(me);
  ASSERT_TRUE(started);
  // identity_of must pair this pid with the same start time that start_time reads.
  EXPECT_EQ(process::identity_of(me), (process::Identity{me, started}));
  // A start time one greater than the real one must read as another process that got the same pid.
  // A missing start time falls back to the pid alone, so this pid without one is still alive.
  const std::pair<process::Identity, bool> cases[] = {
      {{me, started}, true},
      {{me, std::nullopt}, true},  // a record that kept no start time: the pid alone, as it was written
      {{me, *started + 1}, false},
      {{static_cast<uint32_t>(test::reaped_pid()), std::nullopt}, false},
      {{0, std::nullopt}, false},
  };
  for (const auto& [identity, alive] : cases) {
    EXPECT_EQ(process::is_alive(identity), alive) << identity.pid << " " << identity.start_time.value_or(0);
  }
}

// The command name may hold blanks and parentheses: the start time is read
// after its last ")".
TEST(Identity, TheStartTimeSurvivesAnyCommandName) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child renames its command name to a string built to break a parser that splits the stat
  // line on the first ")" or on blanks. It then signals through the pipe and waits.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, ") 1 2 3 (x", 0, 0, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocking on the pipe makes sure the rename happened before stat is read. The result is
  // asserted only after the child is killed, so a failed assertion cannot leave it paused.
  const bool renamed = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const std::string stat = test::read_text_file(fmt::format("/proc/{}/stat", pid));
  const auto seen = process::start_time(static_cast<uint32_t>(pid));
  const auto line_field_22 = [&]() -> std::optional<uint64_t> {
    // Skips past the last ")" and its following blank, so the stream starts at field 3, the state.
    // Counting from there, field 22 is the start time, which gives an independent reading to
    // compare with start_time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) return std::stoull(field);
    }
    return std::nullopt;
  }();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(renamed);
  // The kernel writes the name inside parentheses, so the line holds " () 1 2 3 (x) ", which shows
  // the confusing name took effect.
  EXPECT_NE(stat.find(" () 1 2 3 (x) "), std::string::npos) << stat;
  EXPECT_EQ(seen, line_field_22);
  EXPECT_TRUE(seen);
  // After kill and waitpid the pid is gone, so start_time must give nothing rather than the old
  // value.
  EXPECT_FALSE(process::start_time(static_cast<uint32_t>(pid)));
}

TEST(PidFile, OnlyDigitsInRangeWithTrailingWhiteSpaceAreAPid) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1234", 1234u},         {"1234\n", 1234u},      {"1234\r\n", 1234u},   {"1", 1u},
      {"2147483647\n", 2147483647u},                    {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},                     {"0", std::nullopt},
      {"", std::nullopt},      {"\n", std::nullopt},    {" 12", std::nullopt},  {"+12", std::nullopt},
      {"-5", std::nullopt},    {"12ab", std::nullopt},  {"12 34", std::nullopt},
  };
  // Only ASCII digits in 1..2147483647, optionally followed by white space such as LF or CRLF,
  // count. Leading blanks, signs, inner blanks, letters, 0, empty text and values past INT32_MAX
  // give nothing.
  for (const auto& [text, want] : cases) EXPECT_EQ(process::pid_from_text(text), want) << text;
}

TEST(Liveness, ZombieIsNotAlive) {
  const pid_t pid = ::fork();
  // The child exits at once and is not reaped yet, so it stays a zombie. The loop polls its stat
  // line every 5 ms for up to 10 s until the state after ")" is Z.
  if (pid == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, state);
    if (state.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(state.find(") Z"), std::string::npos) << state;
  // A zombie still has a pid and a /proc entry, yet is_process_alive must report it dead. The
  // waitpid after it reaps the child.
  EXPECT_FALSE(process::is_process_alive(static_cast<uint32_t>(pid)));
  ::waitpid(pid, nullptr, 0);
}

TEST(Kill, EndsAProcessWithSigkill) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process::is_process_alive(static_cast<uint32_t>(pid)));
  process::kill_process(static_cast<uint32_t>(pid));
  int status = 0;
  // waitpid must see the paused child end by a signal, and that signal must be SIGKILL.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Kill, IgnoresOutOfRangePidsAndItself) {
  // The test process must survive kill_process on its own pid, or the test would never reach its
  // end.
  process::kill_process(static_cast<uint32_t>(::getpid()));
  process::kill_process(static_cast<uint32_t>(test::reaped_pid()));
  // A pid that turns negative as pid_t must never reach a process group. The
  // child leads a group of its own, so a wrong kill ends only the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Passed to kill as pid_t, 0 and the negated pid would both signal the child's own group,
    // since setpgid made the child its leader. kill_process must refuse both, and is_process_alive
    // must call the negated pid dead, or the child exits with 4.
    process::kill_process(0);
    process::kill_process(static_cast<uint32_t>(-::getpid()));
    if (process::is_process_alive(static_cast<uint32_t>(-::getpid()))) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 shows that no signal reached the child's group and every check
  // passed.
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InfoPids, ReadsTheTwoIdsOfAPerch) {
  test::TempDir tmp;
  const std::filesystem::path perch = tmp.path() / "p";
  std::filesystem::create_directories(perch);
  const auto write = [&](const std::string& text) { std::ofstream(perch / "info.json") << text; };
  // With no info.json written yet, neither pid is read.
  EXPECT_FALSE(process::get_pid_from_info(perch));
  EXPECT_FALSE(process::get_parent_pid_from_info(perch));

  // The non-numeric pid hides only that field, and parent_pid is still read.
  write(R"({"vesk_id":"p","started":"t","mode":"listen","pid":"BUSY","session_id":"","state":"live","parent_pid":4321})");
  EXPECT_FALSE(process::get_pid_from_info(perch));
  EXPECT_EQ(process::get_parent_pid_from_info(perch), 4321u);

  write(R"({"vesk_id":"p","started":"t","mode":"listen","pid":"BUSY","session_id":"","state":"live","parent_pid":4321,"parent_start_time":99})");
  // get_owner_from_info takes parent_pid and parent_start_time together as one Identity.
  EXPECT_EQ(process::get_owner_from_info(perch), (process::Identity{4321, 99}));

  write(types::InfoJson::new_record("p", "listen", 77, "s", types::PerchState::Listener, std::nullopt, std::nullopt).to_json_text());
  // A record from new_record with pid 77 and no owner fields gives the pid, but no owner and no
  // parent pid.
  EXPECT_FALSE(process::get_owner_from_info(perch));
  EXPECT_EQ(process::get_pid_from_info(perch), 77u);
  EXPECT_FALSE(process::get_parent_pid_from_info(perch));

  // A record holding only vesk_id and the two pids, without the other fields, is not read at all,
  // so neither number is returned.
  write(R"({"vesk_id":"p","pid":5,"parent_pid":6})");
  EXPECT_FALSE(process::get_pid_from_info(perch));
  EXPECT_FALSE(process::get_parent_pid_from_info(perch));

  // A copied directory's record names the original: its pids are never used.
  write(types::InfoJson::new_record("original", "listen", 77, "s", types::PerchState::Listener, 88, std::nullopt).to_json_text());
  // The record's vesk_id is original while the directory is named p, so both pids are withheld
  // even though the record carries 77 and 88.
  EXPECT_FALSE(process::get_pid_from_info(perch));
  EXPECT_FALSE(process::get_parent_pid_from_info(perch));
}

}  // namespace
}  // namespace vesk::process
