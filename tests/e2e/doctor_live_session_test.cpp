// doctor next to a session that serves its perch through its hooks: a stream
// poll killed outright leaves its pid in the record and its registry row,
// the session that owns the perch goes on taking its messages at its
// prompts, and `doctor --fix` sets the perch back as the poll's clean exit
// would. Only a perch that no running session owns is soft-stopped.
#include <unistd.h>

#include <csignal>
#include <string>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/types.hpp"
#include "e2e/handout_fixture.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::kDeadPid;

class DoctorLiveSession : public test::HookHandout {
 protected:
  test::RunResult vesk(const std::vector<std::string>& args, const std::string& input = {}) const {
    return test::run_vesk(args, env(), input, std::chrono::seconds(20), project());
  }
  fs::path record_path(const std::string& id) const { return veskery() / id / "info.json"; }
  std::string record_text(const std::string& id) const { return test::read_text_file(record_path(id)); }
  std::optional<types::PidValue> record_pid(const std::string& id) const {
    const auto record = types::read_info(record_path(id));
    return record ? std::optional(record->pid) : std::nullopt;
  }
  bool ready(const std::string& id) const { return fs::exists(veskery() / id / "ready"); }
};

TEST_F(DoctorLiveSession, APollKilledOutrightLeavesThePerchToTheSessionThatServesIt) {
  // The session's stream poll, on the perch the session set up.
  test::Child poll(VESK_BINARY, {"poll", "me"}, host_env(), project());
  const auto poll_pid = static_cast<uint32_t>(poll.pid());
  ASSERT_TRUE(test::eventually([&] {
    return (registry::lookup_pid("me", veskery()) == poll_pid &&
            record_pid("me") == types::PidValue::Number(poll_pid)) ||
           !poll.running();
  })) << poll.err();
  ASSERT_TRUE(poll.running()) << poll.err();
  poll.signal(SIGKILL);
  ASSERT_TRUE(poll.wait(std::chrono::seconds(10)));
  // A key a later version may keep in the record: no repair loses it.
  std::string text = record_text("me");
  ASSERT_EQ(text.back(), '}');
  text.insert(text.size() - 1, R"(,"a_later_key":{"kept":[1,2]})");
  test::write_text_file(record_path("me"), text);
  // What the kill left: the poll's pid in the record, its registry row, `ready`.
  ASSERT_EQ(record_pid("me"), types::PidValue::Number(poll_pid));
  ASSERT_EQ(registry::lookup_pid("me", veskery()), poll_pid);
  ASSERT_TRUE(ready("me"));

  // The hooks take over at once, and a hand-out of theirs is open across the
  // repair.
  ASSERT_TRUE(spool::spool_message("me", "bob", "before the repair", veskery()).ok());
  const std::string first = prompt();
  EXPECT_NE(first.find("before the repair"), std::string::npos) << first;

  const std::string record_before = record_text("me");
  const auto check = vesk({"doctor"});
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find(fmt::format("PROBLEM perch 'me': marked ready, but its listener (pid {}) is gone; its "
                                       "session (pid {}) still serves it through its hooks: --fix marks the listener "
                                       "gone, as its clean exit would, and keeps the perch up",
                                       poll_pid, ::getpid())),
            std::string::npos)
      << check.out;
  EXPECT_EQ(record_text("me"), record_before) << "a check alone changes nothing";
  EXPECT_EQ(registry::lookup_pid("me", veskery()), poll_pid);

  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.code, 0) << fix.out;
  EXPECT_NE(fix.out.find("FIXED   perch 'me': its listener's pid is now BUSY, as after a clean exit; its session "
                         "keeps it"),
            std::string::npos)
      << fix.out;
  EXPECT_EQ(fix.out.find("soft-stopped"), std::string::npos) << fix.out;
  EXPECT_TRUE(ready("me"));
  std::string busy = record_before;
  const std::string named = fmt::format("\"pid\":{},", poll_pid);
  ASSERT_NE(busy.find(named), std::string::npos) << busy;
  busy.replace(busy.find(named), named.size(), "\"pid\":\"BUSY\",");
  EXPECT_EQ(record_text("me"), busy) << "the pid alone changes";
  EXPECT_EQ(registry::lookup_pid("me", veskery()), std::nullopt);
  const auto again = vesk({"doctor"});
  EXPECT_EQ(again.code, 0) << again.out;

  // The session's next prompts: the open hand-out settles, a new message goes
  // out once.
  ASSERT_EQ(vesk({"send", "me", "you"}, "after the repair").code, 0);
  const std::string next = prompt();
  EXPECT_NE(next.find("after the repair"), std::string::npos) << next;
  EXPECT_EQ(next.find("before the repair"), std::string::npos) << next;
  EXPECT_EQ(prompt(), "");
  EXPECT_TRUE(pending("me").empty());
}

TEST_F(DoctorLiveSession, OnlyAPerchThatNoRunningSessionOwnsIsSoftStopped) {
  const std::string self = self_pid();
  const uint64_t start = process::start_time(static_cast<uint32_t>(::getpid())).value_or(0);
  ASSERT_NE(start, 0u);
  struct Case {
    const char* id;
    std::string owner;  // the record's owner keys
    bool kept;          // set back and left up, else soft-stopped
  } cases[] = {
      {"owner-runs", fmt::format(R"(,"parent_pid":{},"parent_start_time":{})", self, start), true},
      // A record from before start times were kept names its owner by the pid
      // alone: kept up, as a clean exit would leave it, rather than taken from
      // a session that may still serve it.
      {"owner-by-pid-alone", fmt::format(R"(,"parent_pid":{})", self), true},
      {"no-owner", "", false},
      {"owner-gone", fmt::format(R"(,"parent_pid":{})", kDeadPid), false},
      // The number is another process's now.
      {"owner-pid-reused", fmt::format(R"(,"parent_pid":{},"parent_start_time":{})", self, start + 1), false},
  };
  for (const auto& c : cases) {
    test::write_perch(home(), c.id, test::record_json(c.id, kDeadPid, "sid", "listener", c.owner));
  }
  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.code, 0) << fix.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ready(c.id), c.kept) << fix.out;
    EXPECT_EQ(record_pid(c.id), c.kept ? types::PidValue::Text("BUSY")
                                       : types::PidValue::Number(static_cast<uint32_t>(std::stoul(kDeadPid))));
    EXPECT_EQ(fix.out.find(fmt::format("soft-stopped perch '{}'", c.id)) != std::string::npos, !c.kept) << fix.out;
  }
  const auto again = vesk({"doctor"});
  EXPECT_EQ(again.code, 0) << again.out;
}

}  // namespace
}  // namespace vesk
