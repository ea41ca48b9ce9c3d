// The context a Psyche's session starts with fits the model: a saved context
// larger than the model takes, a message the model refuses as too long, or a
// model that refuses the Psyche's start itself never silence the Psyche. The
// fake CLI stands for a model with a small window (its `window` file).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/veskery.hpp"
#include "e2e/live_agent_fixture.hpp"
#include "e2e/vesk_run.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PsycheStartContextE2e : public test::LiveAgentE2e {
 protected:
  void SetUp() override {
    install_fake_cli(false, "selfs-session");
    add_git_identity();
    env_.set.push_back({"VESK_PSYCHE_RETRY_SECS", "1"});
    env_.set.push_back({"FAKE_HOST_SECONDS", "150"});
  }

  // `live start` under a host named claude, as Self runs it.
  std::unique_ptr<test::Child> start() {
    return std::make_unique<test::Child>((bin_ / "claude").string(),
                                         std::vector<std::string>{"claude-host", VESK_BINARY, "live", "start", "velmo",
                                                                  "--period", "60"},
                                         env_, project_);
  }

  void send(const std::string& from, const std::string& body) {
    const auto r = test::run_vesk({"send", "velmo-psyche", from}, env_, body);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::vector<std::string> answers_to(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& row : inbox(id)) {
      if (row.from_id == "velmo-psyche") out.push_back(row.body);
    }
    return out;
  }

  // The standard input of each session start, oldest first.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      if (call.find("\narg:--session-id\n") != std::string::npos) out.push_back(call.substr(call.find("\n--- stdin\n")));
    }
    return out;
  }
};

// 290 kB of saved context and a model that takes 200 kB in a session: the
// start takes less until it fits, a message refused as too long is set aside
// with its REPLY, and the plain one behind it is answered, once.
TEST_F(PsycheStartContextE2e, AContextLargerThanTheModelTakesStillStartsAndAnswers) {
  std::string context = "# velmo\n", newest;
  for (int i = 0; context.size() < 290 * 1000; ++i) {
    newest = "## Context Save (" + std::to_string(i) + ")\n" + std::string(999, 'c') + "\n";
    context += newest;
  }
  test::write_text_file(veskery::context_file("velmo"), context);
  test::write_text_file(fake_dir_ / "window", "200000\n");
  auto host = start();
  const auto began = std::chrono::steady_clock::now();
  send("bob", "fail:toolong (a body past the context)");
  send("carol", "ask:plain");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("carol").empty(); }, 90s)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 90s);
  // Anything more for carol would come before the answer to a later message.
  send("carol", "ask:later");
  ASSERT_TRUE(test::eventually([&] { return answers_to("carol").size() >= 2; }, 60s)) << log();
  EXPECT_EQ(answers_to("carol"), (std::vector<std::string>{"answer:plain", "answer:later"}));
  const auto bob = answers_to("bob");
  ASSERT_EQ(bob.size(), 1u) << log();
  EXPECT_NE(bob[0].find("the last time with: Prompt is too long"), std::string::npos) << bob[0];

  // Every start held the newest sections only, and said where the rest is.
  const auto inputs = starts();
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    EXPECT_LT(input.size(), 300u * 1000) << "no start holds the whole context";
    EXPECT_NE(input.find(newest), std::string::npos) << "the newest section";
  }
  EXPECT_NE(inputs.back().find("Older sections of your context were left out of this start; the whole context is in " +
                               veskery::context_file("velmo").native()),
            std::string::npos);
  host->signal(SIGKILL);
}

// The newest sections (30 of 5 kB) fit both the first bound and its half,
// before an older one of 600 kB: each start the model refuses as too long is
// followed by one with less than it carried, never the same body again.
TEST_F(PsycheStartContextE2e, EachRefusedStartIsFollowedByASmallerOne) {
  std::string context = "# velmo\n## Context Save (old)\n" + std::string(600 * 1000, 'o') + "\n", newest;
  for (int i = 0; i < 30; ++i) {
    newest = "## Context Save (" + std::to_string(i) + ")\n" + std::string(4999, 'c') + "\n";
    context += newest;
  }
  test::write_text_file(veskery::context_file("velmo"), context);
  test::write_text_file(fake_dir_ / "window", "60000\n");
  auto host = start();
  send("bob", "ask:plain");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 90s)) << log();
  EXPECT_EQ(answers_to("bob"), std::vector<std::string>{"answer:plain"});

  const auto inputs = starts();
  ASSERT_GE(inputs.size(), 3u) << log();
  for (size_t i = 1; i < inputs.size(); ++i) {
    EXPECT_LT(inputs[i].size(), inputs[i - 1].size()) << "start " << i << " carried no less than the one refused";
  }
  EXPECT_LE(inputs.back().size(), 60000u);
  EXPECT_NE(inputs.back().find(newest), std::string::npos) << "the newest section";
  host->signal(SIGKILL);
}

// A model that refuses even the bare start, and a saved context with nothing
// less to send: none, or one smaller than the note that would stand for what
// a start leaves out. A refused start is never followed by one no smaller, so
// each start (the wrapper's first, the message's try) is made once, and the
// message set aside.
struct NothingLess {
  const char* name;
  const char* context;  // none: no context file
};

void PrintTo(const NothingLess& c, std::ostream* os) { *os << c.name; }

class RefusedStartE2e : public PsycheStartContextE2e, public ::testing::WithParamInterface<NothingLess> {};

TEST_P(RefusedStartE2e, IsNotSentAgainWhenThereIsNothingLessToSend) {
  if (GetParam().context) test::write_text_file(veskery::context_file("velmo"), GetParam().context);
  test::write_text_file(fake_dir_ / "window", "10\n");
  auto host = start();
  send("bob", "ask:first");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 90s)) << log();
  EXPECT_NE(answers_to("bob")[0].find("Prompt is too long"), std::string::npos) << answers_to("bob")[0];
  EXPECT_EQ(starts().size(), 2u) << log();
  host->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStartE2e,
                         ::testing::Values(NothingLess{"no_saved_context", nullptr},
                                           NothingLess{"a_context_smaller_than_the_note", "## Context Save (0)\nsaved\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model that refuses even the start with no context: the message is set
// aside with its REPLY at once, Self hears once, and once the model takes the
// start again the next message is answered.
TEST_F(PsycheStartContextE2e, AModelThatRefusesEveryStartSetsTheMessageAsideAndSelfHearsOnce) {
  test::write_text_file(veskery::context_file("velmo"), "## Context Save (0)\nsaved\n");
  test::write_text_file(fake_dir_ / "window", "10\n");
  auto host = start();
  send("bob", "ask:first");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("bob").empty(); }, 90s)) << log();
  send("dan", "ask:second");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("dan").empty(); }, 90s)) << log();
  EXPECT_NE(answers_to("bob")[0].find("Prompt is too long"), std::string::npos) << answers_to("bob")[0];
  fs::remove(fake_dir_ / "window");
  send("carol", "ask:after");
  ASSERT_TRUE(test::eventually([&] { return !answers_to("carol").empty(); }, 90s)) << log();
  EXPECT_EQ(answers_to("carol"), std::vector<std::string>{"answer:after"});
  size_t told = 0;
  for (const auto& notice : answers_to("velmo")) told += notice.find("refuses") != std::string::npos;
  EXPECT_EQ(told, 1u) << log();
  host->signal(SIGKILL);
}

}  // namespace
}  // namespace vesk
