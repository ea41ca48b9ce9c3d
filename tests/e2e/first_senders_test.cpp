// Many senders at once to a perch whose spool does not exist yet: every send
// succeeds and every message is stored once. `setup` creates the spool first.
#include <memory>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class FirstSenders : public PollE2E {};

TEST_F(FirstSenders, ParallelFirstSendsAllSucceed) {
  constexpr int SENDERS = 24;
  for (int round = 0; round < 3; ++round) {
    const std::string id = "fresh" + std::to_string(round);
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < SENDERS; ++i) {
      senders.push_back(std::make_unique<Child>(VESK_BINARY, std::vector<std::string>{"send", id, "bob"}, env, work));
      senders.back()->write_stdin("m" + std::to_string(i));
    }
    for (auto& s : senders) {
      const auto r = s->finish(20s);
      EXPECT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(pending(id), SENDERS);
  }
}

TEST_F(FirstSenders, SetupCreatesTheSpool) {
  ASSERT_EQ(vesk({"setup", "inbox"}).code, 0);
  EXPECT_TRUE(fs::exists(veskery() / "inbox" / "spool.db"));
}

}  // namespace
}  // namespace vesk::test
