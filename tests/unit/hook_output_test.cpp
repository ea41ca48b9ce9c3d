#include "road/hook_output.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "support/child.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk::hook_output {
namespace {

namespace fs = std::filesystem;

using test::read_text_file;
using test::record_json;
using test::write_perch;
using test::write_text_file;

class HookLookup : public testing::Test {
 protected:
  test::ScopedHome home_;
  fs::path vdir() const { return home_.path() / "veskery"; }
  fs::path cache() const { return vdir() / ".session-cache"; }
  std::string my_claude() const { return std::to_string(*process::get_parent_pid()); }
  // The record's keys naming this test's Claude process as the owner: its pid
  // and start time.
  std::string by_my_claude() const {
    const auto pid = *process::get_parent_pid();
    return ",\"parent_pid\":" + std::to_string(pid) + ",\"parent_start_time\":" +
           std::to_string(process::start_time(pid).value_or(0));
  }
  std::string owned(const std::string& id, const std::string& session, const std::string& state = "listener") {
    return record_json(id, "\"BUSY\"", session, state, by_my_claude());
  }
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> out;
    auto perches = list_self_perches();
    EXPECT_TRUE(perches.has_value());
    if (perches) {
      for (const auto& [id, rec] : *perches) out[id] = rec.session_id;
    }
    return out;
  }
};

TEST_F(HookLookup, EmptyVeskeryListsNothingAndFindsNothing) {
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
  EXPECT_EQ(find_perch_by_session("s"), std::nullopt);
}

TEST_F(HookLookup, ListsOnlyReadySelfPerchesWhoseRecordNamesTheirDirectory) {
  write_perch(home_.path(), "listener", record_json("listener", "1", "s1"));
  write_perch(home_.path(), "worker-w1", record_json("worker-w1", "1", "s2", "working"));
  write_perch(home_.path(), "busy", record_json("busy", "\"BUSY\"", "s3", "live"));
  write_perch(home_.path(), "dirname", record_json("recorded", "1", "s4", "capsule"));
  write_perch(home_.path(), "unready", record_json("unready", "1"), false);
  write_perch(home_.path(), "broken", "{not valid json");
  write_perch(home_.path(), "p", owned("p", "s", "psyche"));
  write_perch(home_.path(), "sp", owned("sp", "s", "spine"));
  write_perch(home_.path(), "t", owned("t", "s", "touch"));
  write_perch(home_.path(), "evil", record_json("../evil", "1", "s5"));
  write_perch(home_.path(), "evil2", record_json("a:b", "1", "s6"));
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{
                          {"listener", "s1"}, {"worker-w1", "s2"}, {"busy", "s3"}}));
  // Psyche, spine and touch perches are passed over even when they belong to
  // this very Claude process.
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
}

TEST_F(HookLookup, ParentMatchLeavesTheRecordAlone) {
  write_perch(home_.path(), "other", record_json("other", "1", "x", "listener", ",\"parent_pid\":1"));
  const std::string mine = owned("mine", "old-session");
  write_perch(home_.path(), "mine", mine);
  EXPECT_EQ(find_perch_by_parent_pid(), "mine");
  EXPECT_EQ(read_text_file(vdir() / "mine" / "info.json"), mine);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(HookLookup, SessionMatchFirstThenParentMatchWhichTakesTheNewSession) {
  write_perch(home_.path(), "bysession", record_json("bysession", "1", "sess-a"));
  write_perch(home_.path(), "byparent",
              R"({"vesk_id":"byparent","keep":{"x":1},"started":"t","mode":"listen","pid":"BUSY",)"
              R"("session_id":"old","state":"live")" + by_my_claude() + "}");
  EXPECT_EQ(find_perch_by_session("sess-a"), "bysession");
  EXPECT_EQ(find_perch_by_session("sess-b"), "byparent");
  // The record now carries the new session, and keys the tool does not know
  // (and the text pid) are still there.
  EXPECT_EQ(read_text_file(vdir() / "byparent" / "info.json"),
            R"({"vesk_id":"byparent","keep":{"x":1},"started":"t","mode":"listen","pid":"BUSY",)"
            R"("session_id":"sess-b","state":"live")" + by_my_claude() + "}");
  EXPECT_EQ(find_perch_by_session("sess-b"), "byparent");
}

// The parent-process match takes a perch only from the host process that
// owns it by pid and start time: a record of an older version (no start
// time), or one whose owner ended and left its pid to this host, names
// another process, and its session stays as it was.
TEST_F(HookLookup, TheParentMatchNeverTakesAPerchByItsOwnersPidAlone) {
  const auto claude = *process::get_parent_pid();
  const std::string pid_only = ",\"parent_pid\":" + my_claude();
  const std::string ended_owner = pid_only + ",\"parent_start_time\":" +
                                  std::to_string(process::start_time(claude).value_or(0) + 1);
  for (const std::string& owner : {pid_only, ended_owner}) {
    SCOPED_TRACE(owner);
    const std::string record = record_json("stranger", "\"BUSY\"", "old-session", "listener", owner);
    write_perch(home_.path(), "stranger", record);
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
    EXPECT_EQ(find_perch_by_session("new-session"), std::nullopt);
    EXPECT_EQ(read_text_file(vdir() / "stranger" / "info.json"), record);
    // A cleared session goes on in its own process: its pid alone may do.
    PerchLookup same_process(OwnerMatch::PidWhereNoStartTime);
    EXPECT_EQ(find_perch_by_parent_pid(same_process).has_value(), owner == pid_only);
  }
}

TEST_F(HookLookup, ACacheEntryIsUsedOnlyWhenTheRecordConfirmsIt) {
  // Two perches under one session: the cache decides which one answers, but
  // only while that perch still stands under that session.
  write_perch(home_.path(), "a", record_json("a", "1", "shared"));
  write_perch(home_.path(), "b", record_json("b", "1", "shared"));
  const auto first = find_perch_by_session("shared");
  ASSERT_TRUE(first);
  const std::string other = *first == "a" ? "b" : "a";
  ASSERT_TRUE(fs::exists(cache()));

  write_text_file(cache(), "{\"shared\":\"" + other + "\"}");
  EXPECT_EQ(find_perch_by_session("shared"), other);

  fs::remove(vdir() / other / "ready");
  EXPECT_EQ(find_perch_by_session("shared"), *first);
  EXPECT_EQ(read_text_file(cache()), "{\"shared\":\"" + *first + "\"}");
}

TEST_F(HookLookup, ForgedOrStaleCacheEntriesAreNotTrusted) {
  write_perch(home_.path(), "real", record_json("real", "1", "S"));
  write_perch(home_.path(), "moved", record_json("moved", "1", "other-session"));
  write_perch(home_.path(), "psy", record_json("psy", "1", "S", "psyche"));
  write_perch(home_.path(), "dirname", record_json("recorded", "1", "S"));
  write_text_file(home_.path() / "outside" / "info.json", record_json("../outside", "1", "S"));
  write_text_file(home_.path() / "outside" / "ready", "");
  const char* forged[] = {"moved", "psy", "dirname", "../outside", "..", "", "nobody"};
  for (const char* target : forged) {
    fs::remove(vdir() / "real" / "ready");
    write_text_file(cache(), std::string("{\"S\":\"") + target + "\"}");
    const auto found = find_perch_by_session("S");
    // With "real" not ready, nothing answers: a record that names another id
    // than its directory (a copy) is never taken for either.
    EXPECT_EQ(found, std::nullopt) << target;
    write_text_file(vdir() / "real" / "ready", "");
  }
  for (const char* junk : {"not json", "[\"S\"]", "{\"S\":5}"}) {
    write_text_file(cache(), junk);
    fs::remove_all(vdir() / "dirname");
    EXPECT_EQ(find_perch_by_session("S"), "real") << junk;
  }
}

TEST_F(HookLookup, PatchRewritesOnlyAWellFormedRecord) {
  write_perch(home_.path(), "broken", "{\"vesk_id\":\"broken\",\"session_id\":\"x\"}");
  patch_session_id("broken", "new");
  EXPECT_EQ(read_text_file(vdir() / "broken" / "info.json"), "{\"vesk_id\":\"broken\",\"session_id\":\"x\"}");
  patch_session_id("missing", "new");
  EXPECT_FALSE(fs::exists(vdir() / "missing"));
  write_perch(home_.path(), "ok", record_json("ok", "5", "old", "listener", ",\"cwd\":\"/r\""));
  patch_session_id("ok", "new\"quoted");
  EXPECT_EQ(read_text_file(vdir() / "ok" / "info.json"),
            record_json("ok", "5", "new\\\"quoted", "listener", ",\"cwd\":\"/r\""));
}

TEST_F(HookLookup, TheHostIsClaudePidWhenItNamesALivingProcess) {
  test::ScopedEnv env;
  const auto walked = process::get_parent_pid();
  EXPECT_EQ(host_pid(), walked);
  env.set("CLAUDE_PID", std::to_string(::getpid()));
  EXPECT_EQ(host_pid(), static_cast<uint32_t>(::getpid()));
  for (const char* bad : {"", "abc", "0", "+1", " 1", "1 ", "2147483648", "4294967297", "2147483646"}) {
    env.set("CLAUDE_PID", bad);
    EXPECT_EQ(host_pid(), walked) << bad;
  }
}

TEST_F(HookLookup, RelinkTakesAnEndedPerchBackAndOnANewOwnerMarksADeadListenerBusy) {
  const std::string dead = "2147483646";
  const fs::path ended = write_perch(home_.path(), "ended",
                                     R"({"vesk_id":"ended","keep":1,"started":"t","mode":"listen","pid":)" + dead +
                                         R"(,"session_id":"S","state":"live","parent_pid":1})",
                                     /*ready=*/false);
  write_text_file(ended / ".session-ended", "");
  const fs::path same = write_perch(home_.path(), "same", record_json("same", dead, "S", "listener", by_my_claude()));
  write_perch(home_.path(), "stopped", record_json("stopped", "\"BUSY\"", "S"), /*ready=*/false);
  write_perch(home_.path(), "other", record_json("other", "\"BUSY\"", "T"));

  PerchLookup lookup;
  const auto found = session_perches("S", lookup);
  std::vector<std::string> ids;
  for (const auto& [id, record] : found) ids.push_back(id);
  // The live Self first; a perch stopped by hand (no marker) is not the session's.
  EXPECT_EQ(ids, (std::vector<std::string>{"ended", "same"}));

  const SessionLink link{"S2", process::identity_of(static_cast<uint32_t>(std::stoul(my_claude()))), "/c/p/S2.jsonl"};
  ASSERT_TRUE(link.owner->start_time);
  for (const auto& id : ids) lookup.relink(id, link);
  EXPECT_TRUE(fs::exists(ended / "ready"));
  EXPECT_FALSE(fs::exists(ended / ".session-ended"));
  EXPECT_EQ(read_text_file(ended / "info.json"),
            R"({"vesk_id":"ended","keep":1,"started":"t","mode":"listen","pid":"BUSY","session_id":"S2","state":"live",)"
            R"("parent_pid":)" + my_claude() + R"(,"transcript_path":"/c/p/S2.jsonl","parent_start_time":)" +
                std::to_string(*link.owner->start_time) + "}");
  // Its owner stays: a listener that is gone stays a dead pid for the owner to see to.
  const auto kept = types::read_info(same / "info.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pid, types::PidValue::Number(2147483646u));
  EXPECT_EQ(kept->session_id, "S2");
  // The lookup sees both as they now stand.
  EXPECT_EQ(find_perch_by_parent_pid(lookup, "S2"), "ended");
  EXPECT_EQ(session_perches("S2", lookup).size(), 2u);
  EXPECT_TRUE(lookup.ended_perches().empty());
}

// A record's owner is the host process it names by pid and start time. A
// record without a start time names none, but for a cleared or compacted
// session (the same process goes on), which may take it by its pid, and as
// the owner of a record that its session id names already; an owner whose
// pid now names another process has ended, whoever has the pid.
TEST_F(HookLookup, AnOwnerIsAPidAndItsStartTime) {
  const auto me = static_cast<uint32_t>(::getpid());
  const auto parent = static_cast<uint32_t>(::getppid());
  const auto started = process::start_time(me);
  ASSERT_TRUE(started);
  const process::Identity host{me, started};
  struct Case {
    const char* what;
    std::optional<uint32_t> pid;
    std::optional<uint64_t> start;
    bool owned, owned_by_pid, elsewhere;
  };
  const Case cases[] = {
      {"no owner recorded", std::nullopt, std::nullopt, false, false, false},
      {"this host", me, started, true, true, false},
      {"this host's pid, no start time", me, std::nullopt, false, true, false},
      {"this pid, a dead host's start time", me, *started + 1, false, false, false},
      {"another live host", parent, process::start_time(parent), false, false, true},
      {"another live host, no start time", parent, std::nullopt, false, false, true},
      {"another live process's pid, a dead host's start time", parent, *process::start_time(parent) + 1, false,
       false, false},
      {"a dead host", static_cast<uint32_t>(test::reaped_pid()), std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    types::InfoJson record = types::InfoJson::new_record("p", "listen", 1, "s", types::PerchState::Listener, c.pid, std::nullopt);
    record.parent_start_time = c.start;
    EXPECT_EQ(is_owned_by(record, host), c.owned) << c.what;
    EXPECT_EQ(is_owned_by(record, host, OwnerMatch::PidWhereNoStartTime), c.owned_by_pid) << c.what;
    EXPECT_EQ(is_held_elsewhere(record, host), c.elsewhere) << c.what;
  }
}

TEST_F(HookLookup, ClearingTheCacheIsQuietWhenThereIsNone) {
  clear_session_cache();
  write_text_file(cache(), "{}");
  clear_session_cache();
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace vesk::hook_output
