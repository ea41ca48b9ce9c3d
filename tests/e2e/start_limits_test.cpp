// What a user meets at the very start: a home too long for SQLite is refused
// in one line, and `send` reading from a terminal says how to end the message.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class StartLimits : public PollE2E {
 protected:
  // A directory under the scratch space whose absolute path has `length` bytes.
  // The children's environment with ZNA_HOME in its place.
  ChildEnv with_home(const fs::path& zna_home) const {
    ChildEnv e = env;
    for (auto& [name, value] : e.set) {
      if (name == "ZNA_HOME") value = zna_home.string();
    }
    return e;
  }

  fs::path nested_home(size_t length) const {
    fs::path p = scratch.path();
    while (p.native().size() + 101 < length) p /= std::string(100, 'd');
    p /= std::string(length - p.native().size() - 1, 'h');
    return p;
  }
};

TEST_F(StartLimits, AHomeTooLongForTheSpoolIsRefusedInOneLine) {
  const ChildEnv long_env = with_home(nested_home(485));
  for (const std::vector<std::string> args : {std::vector<std::string>{"setup", "me"},
                                              std::vector<std::string>{"send", "me", "you"}}) {
    const auto run = run_vesk(args, long_env, "hello", 10s, work);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err.find("Home directory path is too long"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  // A home just within the limit carries a message from end to end.
  const ChildEnv ok_env = with_home(nested_home(400));
  const std::string id(64, 'p');
  ASSERT_EQ(run_vesk({"setup", id}, ok_env, {}, 10s, work).code, 0);
  ASSERT_EQ(run_vesk({"send", id, "you"}, ok_env, "hello", 10s, work).code, 0);
  const auto poll = run_vesk({"poll", id, "--once"}, ok_env, {}, 10s, work);
  EXPECT_EQ(poll.code, 0) << poll.err;
  EXPECT_NE(poll.out.find("hello"), std::string::npos) << poll.out;
}

TEST_F(StartLimits, SendFromATerminalSaysHowToEndTheMessage) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
  // script gives the command a terminal and ends its input with Ctrl-D at our EOF.
  const auto tty = run("/usr/bin/script", {"-qec", std::string(VESK_BINARY) + " send me you", "/dev/null"}, env,
                       "from a terminal\n", 10s, work);
  EXPECT_EQ(tty.code, 0) << tty.out << tty.err;
  EXPECT_NE(tty.out.find("end the message with Ctrl-D"), std::string::npos) << tty.out;
  EXPECT_EQ(pending("me"), 1);

  const auto piped = vesk({"send", "me", "you"}, "from a pipe");
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.err.find("Ctrl-D"), std::string::npos) << "no hint when the body comes from a pipe";
}

}  // namespace
}  // namespace vesk::test
