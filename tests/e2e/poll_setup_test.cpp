// `setup` and `poll --setup` make a perch: its record, its ready marker, and
// nothing readable by other users.
#include <sys/stat.h>

#include <csignal>

#include "common/veskery.hpp"
#include "poll_fixture.hpp"
#include "support/cpu_time.hpp"

namespace vesk::test {
namespace {

class PerchSetup : public PollE2E {};

// Keeps only the permission bits, so a directory whose st_mode is 040700 gives 0700; a path that
// cannot be stat'ed gives 0, which fails every mode check below instead of throwing.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

TEST_F(PerchSetup, SetupWritesAPrivateRecordAndReadyMarker) {
  // A copy of the fixture's environment, so the session id set here reaches only this one child.
  ChildEnv with_session = env;
  with_session.set.emplace_back("VESK_SESSION_ID", "sess-from-env");
  auto run = run_vesk({"setup", "inbox", "capsule-mode"}, with_session, {}, 10s, work);
  ASSERT_EQ(run.code, 0) << run.err;
  // Setup prints exactly one line, and it names the perch.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_NE(run.out.find("inbox"), std::string::npos);

  auto rec = info("inbox");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->vesk_id, "inbox");
  EXPECT_EQ(rec->mode, "capsule-mode");
  EXPECT_EQ(rec->session_id, "sess-from-env");
  EXPECT_EQ(rec->state, types::PerchState::Listener);
  // The expected cwd is the canonical path in forward-slash form, so a symlinked temporary
  // directory still matches what setup recorded.
  EXPECT_EQ(rec->cwd, veskery::to_forward_slash(fs::canonical(work)));
  EXPECT_TRUE(fs::exists(veskery() / "inbox" / "ready"));
  EXPECT_EQ(mode_of(veskery() / "inbox"), 0700u);
  EXPECT_EQ(mode_of(info_path("inbox")), 0600u);
  EXPECT_EQ(mode_of(veskery() / "inbox" / "ready"), 0600u);
}

TEST_F(PerchSetup, SetupAgainKeepsTheProjectHistory) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto rec = info("inbox");
  ASSERT_TRUE(rec);
  rec->project_history = {"repo-a", "repo-b"};
  // Stands in for a perch that has already been set up in two other repositories; the write is
  // atomic, so setup never reads half a record.
  ASSERT_TRUE(veskery::atomic_write_string(info_path("inbox"), rec->to_json_text()).ok());
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  auto again = info("inbox");
  ASSERT_TRUE(again);
  // Earlier names stay first; the working directory's own name joins once.
  const std::string here = fs::path(work).filename().string();
  EXPECT_EQ(again->project_history, (std::vector<std::string>{"repo-a", "repo-b", here}));
  // No VESK_SESSION_ID is given here, so each setup makes its own id.
  EXPECT_NE(again->session_id, rec->session_id) << "a new session id is generated";
}

// The repository in use is never the one the bound on the history drops: a
// name seen again takes the newest place.
TEST_F(PerchSetup, APerchSetUpByTurnsInOneRepositoryAndAHundredOthersIsListedThere) {
  const fs::path home_repo = work / "home-repo";
  fs::create_directories(home_repo);
  // Each round sets up in home_repo and then in a new other-i. With MAX_PROJECT_HISTORY = N, that
  // is N others plus home, N+1 names for N places, so exactly one name is dropped. Because
  // home_repo moves to the newest place each round, the dropped name is other-0.
  for (size_t i = 0; i < types::MAX_PROJECT_HISTORY; ++i) {
    const fs::path other = work / ("other-" + std::to_string(i));
    fs::create_directories(other);
    ASSERT_EQ(run_vesk({"setup", "inbox"}, env, {}, 10s, home_repo).code, 0);
    ASSERT_EQ(run_vesk({"setup", "inbox"}, env, {}, 10s, other).code, 0);
  }
  const auto list = run_vesk({"list", "--here", "--all"}, env, {}, 10s, home_repo);
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("inbox"), std::string::npos) << list.out;
  const auto elsewhere = run_vesk({"list", "--here", "--all"}, env, {}, 10s, work / "other-0");
  EXPECT_EQ(elsewhere.out.find("inbox"), std::string::npos) << "the oldest other name went: " << elsewhere.out;
}

// A record of names, as years of repositories would leave it: `bytes` long.
std::string record_of_history(const std::string& id, size_t bytes) {
  // Names repository-0, repository-1, … are appended while the text is more than 24 bytes short of
  // `bytes`. Each entry is well under 24 bytes, so the record ends a little below `bytes`.
  std::string text = R"({"vesk_id":")" + id + R"(","started":"s","mode":"listen","pid":"BUSY","session_id":"s1",)" +
                     R"("state":"listener","project_history":[)";
  for (size_t i = 0; text.size() + 24 < bytes; ++i) text += "\"repository-" + std::to_string(i) + "\",";
  // Turns the last entry's trailing comma into the closing bracket; this needs at least one name,
  // which holds when `bytes` exceeds the fixed head by more than 24.
  text.back() = ']';
  return text + "}";
}

TEST_F(PerchSetup, ARecordJustUnderItsCapStaysListedAndShrinksToItsNewestNames) {
  const size_t cap = types::RECORD_LIMITS.max_bytes;
  fs::create_directories(veskery() / "inbox");
  // cap - 16 puts the record just under the size readers accept, and the ASSERT_LT confirms it
  // landed there.
  write_text_file(info_path("inbox"), record_of_history("inbox", cap - 16));
  ASSERT_LT(fs::file_size(info_path("inbox")), cap);
  const auto setup = vesk({"setup", "inbox"});
  ASSERT_EQ(setup.code, 0) << setup.err;
  EXPECT_EQ(setup.err, "");
  const auto list = vesk({"list", "--all"});
  EXPECT_NE(list.out.find("inbox"), std::string::npos) << list.out;
  // Setup rewrote the record with only its newest names kept, so it shrank far below the cap.
  EXPECT_LT(fs::file_size(info_path("inbox")), 16u * 1024) << "within its cap, with room to grow";
  auto rec = info("inbox");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->project_history.size(), types::MAX_PROJECT_HISTORY);
  EXPECT_EQ(rec->project_history.back(), fs::path(work).filename().string()) << "the newest name last";
  // The oldest name kept is still one of the written repository-i names, so trimming dropped names
  // from the front.
  EXPECT_EQ(rec->project_history.front().rfind("repository-", 0), 0u);

  // Many more repositories later, it is still within its cap and listed.
  for (int i = 0; i < 3; ++i) {
    const fs::path repo = work / ("repo-" + std::to_string(i));
    fs::create_directories(repo);
    ASSERT_EQ(run_vesk({"setup", "inbox"}, env, {}, 10s, repo).code, 0);
  }
  rec = info("inbox");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->project_history.size(), types::MAX_PROJECT_HISTORY);
  EXPECT_EQ(rec->project_history.back(), "repo-2");
}

TEST_F(PerchSetup, ARecordPastItsCapIsSetAsideWithItsBytesNeverWrittenOver) {
  // As an earlier version could leave it: a history past what readers read.
  const std::string old = record_of_history("inbox", types::RECORD_LIMITS.max_bytes + 4096);
  // Resets the perch directory each time, so setup and poll both meet the same over-cap bytes and
  // no aside file left by the first run.
  const auto lay_out = [&] {
    fs::remove_all(veskery() / "inbox");
    fs::create_directories(veskery() / "inbox");
    write_text_file(info_path("inbox"), old);
  };
  // Checks that the error names the aside copy, that exactly one file starting with
  // info.json.unreadable- exists, that its bytes equal the old record, and that a fresh record can
  // be read.
  const auto set_aside = [&](const std::string& by, const std::string& err) {
    EXPECT_NE(err.find("could not be read; it is kept as"), std::string::npos) << by << ": " << err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(veskery() / "inbox")) {
      if (e.path().filename().native().starts_with("info.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << by;
    EXPECT_EQ(read_text_file(aside[0]), old) << by << ": its bytes, unchanged";
    EXPECT_TRUE(info("inbox")) << by << ": a fresh record in its place";
  };
  lay_out();
  set_aside("setup", vesk({"setup", "inbox"}).err);

  lay_out();
  auto poll = start_poll({"poll", "inbox"});
  // A numeric pid means the poll has written its own record; only after that does SIGTERM let it
  // exit, and its stderr is read once it is done.
  ASSERT_TRUE(eventually([&] { return info("inbox") && info("inbox")->pid.number(); }, 10s));
  poll->signal(SIGTERM);
  EXPECT_EQ(poll->wait(10s), 0);
  set_aside("poll", poll->err());
}

TEST_F(PerchSetup, PollSetupChoosesTheStateByFlag) {
  struct Case {
    std::vector<std::string> flags;
    types::PerchState state;
  };
  // When both --live and --psyche are given, Psyche wins.
  const Case cases[] = {
      {{}, types::PerchState::Listener},
      {{"--live"}, types::PerchState::Live},
      {{"--psyche"}, types::PerchState::Psyche},
      {{"--live", "--psyche"}, types::PerchState::Psyche},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ids p0 to p3 give each case a perch of its own, so no case sees another's record.
    const std::string id = "p" + std::to_string(n++);
    std::vector<std::string> args{"poll", id, "--setup", "--session-id", "given", "--once", "--pulse-interval", "0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = vesk(args, {}, 10s);
    EXPECT_EQ(run.code, 0) << run.err;
    auto rec = info(id);
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->state, c.state) << id;
    EXPECT_EQ(rec->session_id, "given");
    // With --once the poll exits after one pass, and on exit the pid field goes back to the text
    // BUSY.
    EXPECT_EQ(rec->pid, types::PidValue::Text("BUSY")) << "released on exit";
    EXPECT_TRUE(fs::exists(veskery() / id / "ready"));
  }
}

TEST_F(PerchSetup, ZeroTimeoutDoesNotSpinACore) {
  // The CPU time of child processes, taken before and after; the difference must stay under half a
  // second for a run with a one-second pulse interval.
  const double before = children_cpu_ms();
  auto run = vesk({"poll", "inbox", "--timeout", "0", "--pulse-interval", "1"}, {}, 10s);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_LT(children_cpu_ms() - before, 500.0) << "a one-second poll used most of a core";
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A perch set up inside a repository is found by `list --here` from anywhere in
// that repository, by its folder name or by its origin's name.
TEST_F(PerchSetup, ListHereFindsAPerchSetUpInTheSameRepository) {
  const fs::path repo = work / "checkout";
  fs::create_directories(repo / "sub");
  // Makes a real git repository whose origin's last path part is upstream.git, so its name differs
  // from the folder's.
  ASSERT_EQ(run("/usr/bin/git", {"init", "-q", repo.string()}, {}).code, 0);
  ASSERT_EQ(run("/usr/bin/git", {"-C", repo.string(), "remote", "add", "origin", "git@example.invalid:org/upstream.git"},
                {})
                .code,
            0);
  ASSERT_EQ(run_vesk({"setup", "in-repo"}, env, {}, 10s, repo).code, 0);
  // Set up in work, outside the repository, so `list --here` inside the repository must leave it
  // out.
  ASSERT_EQ(vesk({"setup", "elsewhere"}).code, 0);
  auto rec = info("in-repo");
  ASSERT_TRUE(rec);
  // The history holds both the folder's name and the origin's name, without the .git suffix.
  EXPECT_EQ(rec->project_history, (std::vector<std::string>{"checkout", "upstream"}));

  // Run from a subdirectory, so the match must come from the repository rather than the exact
  // directory.
  auto here = run_vesk({"list", "--all", "--here"}, env, {}, 10s, repo / "sub");
  ASSERT_EQ(here.code, 0) << here.err;
  EXPECT_NE(here.out.find("in-repo"), std::string::npos) << here.out;
  EXPECT_EQ(here.out.find("elsewhere"), std::string::npos) << here.out;
}

}  // namespace
}  // namespace vesk::test
