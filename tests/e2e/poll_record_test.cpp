// A perch record whose only bad field is its pid keeps everything else when
// the poll writes its own pid into it.
#include "poll_fixture.hpp"
#include "support/perch_files.hpp"

namespace vesk::test {
namespace {

class PollRecord : public PollE2E {};

TEST_F(PollRecord, ABadPidIsReplacedAndTheOtherFieldsStay) {
  for (const char* bad : {"-7", "1.5", "\"\"", "null", "99999999999"}) {
    write_perch(home, "inbox",
                record_json("inbox", bad, "session-42", "live", ",\"project_history\":[\"repo-a\",\"repo-b\"]"));
    auto poll = start_poll({"poll", "inbox"});
    const auto own = types::PidValue::Number(static_cast<uint32_t>(poll->pid()));
    ASSERT_TRUE(eventually([&] { return info("inbox") && info("inbox")->pid == own; })) << bad;
    const auto rec = info("inbox");
    EXPECT_EQ(rec->session_id, "session-42") << bad;
    EXPECT_EQ(rec->state, types::PerchState::Live) << bad;
    EXPECT_EQ(rec->project_history, (std::vector<std::string>{"repo-a", "repo-b"})) << bad;
    poll->signal(SIGTERM);
    EXPECT_TRUE(poll->wait(5s));
  }
}

// A record nested past the reader's depth, or past its size cap, is a damaged
// one: the poll starts all the same and writes a fresh record with its pid.
TEST_F(PollRecord, ADeepOrHugeRecordIsReplacedWithoutACrash) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& extra : {",\"x\":" + deep, ",\"x\":\"" + std::string(2 << 20, 'y') + "\""}) {
    write_perch(home, "inbox", record_json("inbox", "-7", "session-42", "live", extra));
    auto poll = start_poll({"poll", "inbox"});
    const auto own = types::PidValue::Number(static_cast<uint32_t>(poll->pid()));
    ASSERT_TRUE(eventually([&] { return info("inbox") && info("inbox")->pid == own; })) << extra.size();
    EXPECT_TRUE(poll->running());
    poll->signal(SIGTERM);
    EXPECT_TRUE(poll->wait(5s));
  }
}

}  // namespace
}  // namespace vesk::test
