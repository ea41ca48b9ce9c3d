// Every command that creates, reads, sends to or fires for a perch refuses the
// same ids, each with its own one-line error, and leaves nothing behind: no
// message or alarm may pile up in a perch that no poll can read.
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class PerchIdRule : public PollE2E {};

TEST_F(PerchIdRule, EveryCommandRefusesTheSameIds) {
  struct Command {
    const char* name;
    std::vector<std::string> (*args)(const std::string& id);
    const char* prefix;  // the command's own error
  };
  const Command commands[] = {
      {"setup", [](const std::string& id) { return std::vector<std::string>{"setup", "--", id}; }, "SETUP-INVALID"},
      {"poll", [](const std::string& id) { return std::vector<std::string>{"poll", "--", id}; }, "POLL-INVALID"},
      {"send to", [](const std::string& id) { return std::vector<std::string>{"send", "--", id}; }, "SEND-INVALID"},
      {"send from", [](const std::string& id) { return std::vector<std::string>{"send", "inbox", "--", id}; },
       "SEND-INVALID"},
      {"ring to", [](const std::string& id) { return std::vector<std::string>{"ring", "--", id, "me"}; },
       "SEND-INVALID"},
      {"ring from", [](const std::string& id) { return std::vector<std::string>{"ring", "inbox", "--", id}; },
       "RING-INVALID"},
      {"reply to", [](const std::string& id) { return std::vector<std::string>{"reply", "--", id, "me"}; },
       "SEND-INVALID"},
      {"new-alarm", [](const std::string& id) { return std::vector<std::string>{"new-alarm", "--", id, "+1m", "--", "hi"}; },
       "NEW-ALARM-INVALID"},
      {"stop", [](const std::string& id) { return std::vector<std::string>{"stop", "--", id}; }, "STOP-INVALID-ID"},
  };
  const std::string ids[] = {"-x", "--setup", "a/b", "..", "c:d", "bad\xff"};
  for (const auto& command : commands) {
    for (const auto& id : ids) {
      const std::string what = std::string(command.name) + " '" + id + "'";
      auto run = vesk(command.args(id), "hi");
      const std::string deprecated = "DEPRECATED:";  // reply's notice comes first, by design
      if (run.err.rfind(deprecated, 0) == 0) run.err.erase(0, run.err.find('\n') + 1);
      EXPECT_EQ(run.code, 1) << what << ": " << run.err;
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(run.err.rfind(command.prefix, 0), 0u) << what << ": " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(veskery(), ec)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind(".registry", 0) == 0) << "left behind: " << entry.path();
  }
}

TEST_F(PerchIdRule, TheSameIdsWithoutTheFaultAreTaken) {
  EXPECT_EQ(vesk({"send", "--", "x-", "me-"}, "hi").code, 0);
  EXPECT_EQ(vesk({"new-alarm", "x-", "+1m", "--", "hi"}).code, 0);
  EXPECT_EQ(vesk({"setup", "x-"}).code, 0);
}

}  // namespace
}  // namespace vesk::test
