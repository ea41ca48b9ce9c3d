// The perch commands (list, stop, whoami, list-working, doctor) run as the real
// executable against perches written straight into a temporary home.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "road/registry.hpp"
#include "support/perch_files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ChildEnv;
using test::RunResult;
using test::read_text_file;
using test::record_json;
using test::TempDir;
using test::write_perch;
using test::write_text_file;

// Never a live process: Linux caps pids at 4194304.
constexpr const char* kDeadPid = "2147483646";

// Splits on '\n' with no empty element for a trailing newline: "a\nb\n" gives {"a","b"}, "a\n\nb"
// gives {"a","","b"}, and an empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The ids of the table's rows, in printed order (the header line skipped).
std::vector<std::string> row_ids(const std::string& table) {
  std::vector<std::string> ids;
  const auto lines = lines_of(table);
  // Each row's id is its text up to the first space; a line with no space is taken whole, since
  // find returns npos.
  for (size_t i = 1; i < lines.size(); ++i) ids.push_back(lines[i].substr(0, lines[i].find(' ')));
  return ids;
}

std::string row_of(const std::string& table, const std::string& id) {
  for (const auto& line : lines_of(table)) {
    // The trailing space makes the match exact, so asking for "tosk" never returns the row of
    // "tosk-w1".
    if (line.rfind(id + " ", 0) == 0) return line;
  }
  return {};
}

// Each test gets a fresh temporary home; commands run the real executable with that home's
// environment and a 20-second limit.
class PerchCommands : public testing::Test {
 protected:
  RunResult vesk(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return test::run_vesk(args, child_env(), {}, std::chrono::seconds(20), cwd);
  }
  ChildEnv child_env(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    ChildEnv env = test::home_env(home_.path());
    env.set.insert(env.set.end(), extra.begin(), extra.end());
    return env;
  }
  // The veskery directory under the home, where write_perch lays out each perch's directory with
  // its info.json and ready files.
  fs::path vdir() const { return home_.path() / "veskery"; }

  TempDir home_;
};

TEST_F(PerchCommands, ListShowsTheRowsEachFilterKeeps) {
  EXPECT_EQ(vesk({"list"}).out, "No perches.\n");

  // The sleeper supplies a pid that stays alive for the test, so the "alive" record counts as
  // online.
  Child sleeper("/bin/sleep", {"30"}, {});
  ASSERT_GT(sleeper.pid(), 0);
  write_perch(home_.path(), "alive", record_json("alive", std::to_string(sleeper.pid()), "sess-1", "live",
                                                 R"(,"cwd":"/work/a","project_history":["herebound"])"));
  write_perch(home_.path(), "dead", record_json("dead", kDeadPid, "sess-2", "listener"));
  write_perch(home_.path(), "busy", record_json("busy", "\"BUSY\"", "", "capsule"), false);

  const auto online = vesk({"list"});
  EXPECT_EQ(online.code, 0) << online.err;
  EXPECT_EQ(row_ids(online.out), (std::vector<std::string>{"alive"}));
  const std::string row = row_of(online.out, "alive");
  for (const std::string& cell :
       std::vector<std::string>{"live", "online", std::to_string(sleeper.pid()), "sess-1", "s ago", "/work/a"}) {
    EXPECT_NE(row.find(cell), std::string::npos) << cell << " in " << row;
  }
  // The first line is the header, starting with "ID"; row_ids skips it.
  EXPECT_EQ(lines_of(online.out)[0].rfind("ID", 0), 0u);

  // With --all, rows come sorted by id, whatever their state; a record whose pid is "BUSY" is
  // listed only with --all or --offline.
  EXPECT_EQ(row_ids(vesk({"list", "--all"}).out), (std::vector<std::string>{"alive", "busy", "dead"}));
  const auto offline = vesk({"list", "--offline"});
  EXPECT_EQ(row_ids(offline.out), (std::vector<std::string>{"busy", "dead"}));
  EXPECT_NE(row_of(offline.out, "dead").find("offline"), std::string::npos);
  // --all and --offline together are refused with exit code 64.
  EXPECT_EQ(vesk({"list", "--all", "--offline"}).code, 64);

  TempDir work;
  fs::create_directories(work.path() / "herebound");
  fs::create_directories(work.path() / "elsewhere");
  // Run from a directory named herebound, the name in the alive record's project_history, --here
  // keeps that perch. From elsewhere it keeps nothing, and with --offline the only match is
  // filtered out because it is online.
  EXPECT_EQ(row_ids(vesk({"list", "--all", "--here"}, work.path() / "herebound").out),
            (std::vector<std::string>{"alive"}));
  EXPECT_EQ(vesk({"list", "--here"}, work.path() / "elsewhere").out, "No perches.\n");
  EXPECT_EQ(vesk({"list", "--offline", "--here"}, work.path() / "herebound").out, "No perches.\n");
}

// Only working perches with a live pid are listed, sorted by id. Given "tosk", only the "tosk-"
// workers are kept; the live perch "tosk" itself never shows, and the dead tosk-w2 never does
// either.
TEST_F(PerchCommands, ListWorkingShowsOnlineWorkersOfTheGivenSelf) {
  Child sleeper("/bin/sleep", {"30"}, {});
  const std::string pid = std::to_string(sleeper.pid());
  write_perch(home_.path(), "tosk-w1", record_json("tosk-w1", pid, "s", "working"));
  write_perch(home_.path(), "tosk-w2", record_json("tosk-w2", kDeadPid, "s", "working"));
  write_perch(home_.path(), "mirtel-w7", record_json("mirtel-w7", pid, "s", "working"));
  write_perch(home_.path(), "tosk", record_json("tosk", pid, "s", "live"));
  EXPECT_EQ(row_ids(vesk({"list-working"}).out), (std::vector<std::string>{"mirtel-w7", "tosk-w1"}));
  EXPECT_EQ(row_ids(vesk({"list-working", "tosk"}).out), (std::vector<std::string>{"tosk-w1"}));
  EXPECT_EQ(vesk({"list-working", "nobody"}).out, "No working perches.\n");
}

TEST_F(PerchCommands, StopSparesAStrangerButStillTakesThePerchDown) {
  Child stranger("/bin/cat", {}, {});
  write_perch(home_.path(), "victim", record_json("victim", std::to_string(stranger.pid())));
  // The registry row names this test process: a stranger as well.
  auto addr = registry::parse_socket_address("127.0.0.1:50000");
  ASSERT_TRUE(addr);
  ASSERT_TRUE(registry::register_address("victim", *addr, vdir()).ok());

  const auto r = vesk({"stop", "victim"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Echoed after the stop: no signal of the stop's ended it.
  stranger.write_stdin("alive\n");
  EXPECT_EQ(stranger.read_line(std::chrono::seconds(10)), "alive");
  EXPECT_FALSE(fs::exists(vdir() / "victim" / "ready"));
  EXPECT_TRUE(fs::exists(vdir() / "victim" / "info.json"));
  EXPECT_EQ(registry::lookup_address("victim", vdir()), std::nullopt);
}

TEST_F(PerchCommands, StopEndsAListenerThatIsOneOfOurs) {
  // The perch's own poll: this executable, this user, the perch id among its arguments.
  Child listener(VESK_BINARY, {"poll", "ours"}, child_env());
  // Waits until /proc shows "ours" in the listener's command line; before exec completes, the
  // pid's command line is still the parent's and would not match what stop looks for.
  ASSERT_TRUE(test::eventually([&] {
    return read_text_file("/proc/" + std::to_string(listener.pid()) + "/cmdline").find("ours") != std::string::npos;
  }));
  write_perch(home_.path(), "ours", record_json("ours", std::to_string(listener.pid())));
  write_perch(home_.path(), "second", record_json("second", kDeadPid));

  const auto r = vesk({"stop", "--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The listener must end within two seconds, and by a signal; the dead-pid perch "second" still
  // loses its ready file.
  const auto status = listener.wait(std::chrono::seconds(2));
  ASSERT_TRUE(status);
  EXPECT_TRUE(listener.term_signal());
  EXPECT_FALSE(fs::exists(vdir() / "ours" / "ready"));
  EXPECT_FALSE(fs::exists(vdir() / "second" / "ready"));
}

TEST_F(PerchCommands, StopRefusesUnsafeOrUnknownIds) {
  // A ready file and record at the home's top level are what an id escaping upward would reach;
  // each bad or unknown id fails, prints nothing on standard output and one line on standard
  // error, and this file survives.
  write_text_file(home_.path() / "ready", "");
  write_text_file(home_.path() / "info.json", record_json("x", kDeadPid));
  for (const char* id : {"..", "../veskery", "a/b", "a:b", "nobody"}) {
    const auto r = vesk({"stop", id});
    EXPECT_NE(r.code, 0) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  }
  EXPECT_TRUE(fs::exists(home_.path() / "ready"));
}

TEST_F(PerchCommands, DoctorReportsTheDeadPerchAndFixRepairsIt) {
  write_perch(home_.path(), "dead", record_json("dead", kDeadPid));
  write_perch(home_.path(), "fine", record_json("fine", "\"BUSY\""));
  {
    auto conn = registry::open(vdir());
    ASSERT_TRUE(conn);
    // A registry row for "dead" with the same never-live pid, so doctor has a stale row to report
    // and to remove.
    ASSERT_TRUE(conn->exec("INSERT INTO agents (id, address, pid, started) VALUES "
                           "('dead', '127.0.0.1:1', 2147483646, 'then')")
                    .ok());
  }
  const auto check = vesk({"doctor"});
  // Without --fix, doctor exits 1 when it finds a problem, names only 'dead', and changes nothing:
  // the ready file stays.
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find("'dead'"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("'fine'"), std::string::npos) << check.out;
  EXPECT_TRUE(fs::exists(vdir() / "dead" / "ready"));

  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.code, 0) << fix.out;
  EXPECT_NE(fix.out.find("FIXED"), std::string::npos) << fix.out;
  EXPECT_FALSE(fs::exists(vdir() / "dead" / "ready"));
  EXPECT_TRUE(fs::exists(vdir() / "fine" / "ready"));
  EXPECT_EQ(registry::lookup_pid("dead", vdir()), std::nullopt);

  // After the repair, a plain doctor run finds nothing and exits 0.
  const auto again = vesk({"doctor"});
  EXPECT_EQ(again.code, 0) << again.out;
}

TEST_F(PerchCommands, DoctorReportsWhatItCannotRepair) {
  write_perch(home_.path(), "garbled", "{not valid json");
  write_perch(home_.path(), "torn", record_json("torn", "\"BUSY\""));
  // A spool.db of 8192 bytes that are no database: like the unparsable record, doctor cannot
  // repair it and still exits 1.
  write_text_file(vdir() / "torn" / "spool.db", std::string(8192, 'x'));
  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.code, 1) << fix.out;
  EXPECT_NE(fix.out.find("'garbled'"), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("'torn'"), std::string::npos) << fix.out;
}

class ClaudeShell : public PerchCommands {
 protected:
  // Runs `claude-fake -c '<vesk> ARGS; exit $?'`, a shell under a name that
  // starts with "claude", with its standard error joined to its output. The
  // shell waits for one line on its standard input before it runs the tool,
  // so the perch (parent_pid = the shell) is written first and can name it as
  // its Claude process.
  RunResult run_under_claude(const std::string& args, const std::string& perch_id,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    TempDir bin;
    // Through the symlink, the shell's process name starts with "claude", which is how the tool
    // recognises its Claude process.
    fs::create_symlink("/bin/sh", bin.path() / "claude-fake");
    // exit $? hands vesk's exit code back as the shell's, and the read holds the shell back until
    // the record naming it exists.
    const std::string script = std::string("exec 2>&1; read -r _; '") + VESK_BINARY + "' " + args + "; exit $?";
    Child shell((bin.path() / "claude-fake").string(), {"-c", script}, child_env(env));
    // An empty perch_id writes no record, so the shell has no perch of its own.
    if (!perch_id.empty()) {
      // Owned as `setup` records it: the shell's pid and start time.
      const auto shell_pid = static_cast<uint32_t>(shell.pid());
      write_perch(home_.path(), perch_id,
                  record_json(perch_id, "\"BUSY\"", "sess-x", "live",
                              ",\"parent_pid\":" + std::to_string(shell_pid) + ",\"parent_start_time\":" +
                                  std::to_string(process::start_time(shell_pid).value_or(0))));
    }
    // Writing the line lets the shell go on; the record is already on disk by then.
    shell.write_stdin("go\n");
    return shell.finish(std::chrono::seconds(20));
  }
};

TEST_F(ClaudeShell, WhoamiFindsThePerchOfItsClaudeProcess) {
  // The decoy names pid 1 as its owner, not the shell, so whoami must skip it.
  write_perch(home_.path(), "decoy", record_json("decoy", "\"BUSY\"", "sess-d", "live", ",\"parent_pid\":1"));
  const auto r = run_under_claude("whoami", "mine");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "mine\n");
}

TEST_F(ClaudeShell, WhoamiPrefersTheSessionVariable) {
  write_perch(home_.path(), "bysession", record_json("bysession", "\"BUSY\"", "sess-v", "listener"));
  // VESK_SESSION_ID matches the "bysession" record, and the record found by the session wins over
  // the one found by the parent process.
  const auto r = run_under_claude("whoami", "byparent", {{"VESK_SESSION_ID", "sess-v"}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "bysession\n");
}

TEST_F(ClaudeShell, WhoamiWithoutAPerchFailsInOneLine) {
  const auto r = run_under_claude("whoami", "");
  EXPECT_NE(r.code, 0);
  // Standard error is joined to standard output, so the failure message is a single line of the
  // output.
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
}

TEST_F(ClaudeShell, StopWithoutAnIdStopsTheCallersPerch) {
  // Without an id, stop takes down only the caller's own perch; the other perch, owned by pid 1,
  // keeps its ready file.
  write_perch(home_.path(), "other", record_json("other", "\"BUSY\"", "s", "live", ",\"parent_pid\":1"));
  const auto r = run_under_claude("stop", "mine");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(vdir() / "mine" / "ready"));
  EXPECT_TRUE(fs::exists(vdir() / "other" / "ready"));
}

}  // namespace
}  // namespace vesk
