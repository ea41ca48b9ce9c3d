// One answer of the model with several tool calls is one answer: the host
// writes one row a call, and only the first call's rows lie on the chain of
// parents, yet the model gets every call's hook output. A message handed out
// at either call, or at one call while the user stops the other with Escape,
// reaches the model once: no later hook, prompt or poll gives it again. And a
// message in parts is delivered only once the conversation holds it head to
// tail: a rewind past its first parts brings them again.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/handout_fixture.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "support/handout_blocks.hpp"

namespace vesk {
namespace {

class HookAnswerCalls : public test::HookHandout {
 protected:
  void next_turn(int i) { prompt_id_ = fmt::format("6d5c4b3a-2918-4716-8f5e-4d3c2b1a09{:02}", i); }

  // Call `i`'s PreToolUse hook: what it printed for the model (its
  // additionalContext) and the reply as printed; the transcript is the
  // caller's to write.
  std::pair<std::string, std::string> call_hook() {
    const auto r = hook("hook-check", test::hook_json::pre_tool_use(common()), host_env());
    EXPECT_EQ(r.code, 0);
    if (r.out.empty()) return {};
    const auto doc = nlohmann::json::parse(r.out);
    return {doc["hookSpecificOutput"]["additionalContext"], r.out.substr(0, r.out.size() - 1)};
  }

  // A prompt's hook, its rows written as the host does after it (the
  // previous turn's rows left as they stand).
  std::string bare_prompt() {
    const auto r = hook("hook-prompt", test::hook_json::user_prompt_submit(common(), "go on"), host_env());
    EXPECT_EQ(r.code, 0);
    transcript_->user_prompt("go on", prompt_id_);
    if (r.out.empty()) return "";
    transcript_->prompt_hook_kept(r.out);
    return r.out;
  }


  // The perch's `poll --once` as the model runs it in its session: what it
  // printed of `body` (a later message bounds what it could print).
  bool poll_gives(const std::string& body) {
    EXPECT_TRUE(spool::spool_message("me", "carol", fmt::format("bound {}", ++bounds_), veskery()).ok());
    auto e = env();
    e.set.push_back({"VESK_SESSION_ID", test::kSession});
    e.set.push_back({"VESK_TRANSCRIPT_PATH", transcript_->path().string()});
    const auto r = test::run_vesk({"poll", "me", "--once"}, e, "", std::chrono::seconds(20), project());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.find(body) != std::string::npos;
  }

  // Later turns (a prompt, a call, the turn's end) and the fallback poll:
  // none gives `body` again, and the model has it once.
  void never_again(const std::string& body) {
    for (int i = 0; i < 3; ++i) {
      next_turn(20 + i);
      EXPECT_EQ(prompt().find(body), std::string::npos) << "a later prompt";
      EXPECT_EQ(tool_call().find(body), std::string::npos) << "a later call";
      turn_ends();
    }
    EXPECT_FALSE(poll_gives(body)) << "the fallback poll";
    EXPECT_EQ(count_in(transcript_->context(), body), 1) << "once in what the model has";
    for (const auto& row : pending("me")) EXPECT_NE(row.body, body) << "left pending";
  }

  int bounds_ = 0;
};

// Two read-only calls side by side: both hooks start at once, the first call's
// finds nothing, the message reaches the second's. The second call finishes
// first: its hook rows name its own call's row (the answer's last), off the
// chain, and the next answer names the first call's result, written last.
TEST_F(HookAnswerCalls, AMessageHandedOutAtTheCallOffTheChainIsGivenOnce) {
  next_turn(1);
  EXPECT_TRUE(prompt().empty());
  transcript_->answer_calls(2);
  EXPECT_TRUE(call_hook().first.empty()) << "nothing waits yet at the first call";
  ASSERT_TRUE(spool::spool_message("me", "bob", "off the chain", veskery()).ok());
  const auto [context, out] = call_hook();
  ASSERT_NE(context.find(">off the chain</EVENT>"), std::string::npos);
  transcript_->call_hook_kept(1, transcript_->call_row(1), out, context);
  transcript_->call_result(1);
  transcript_->go_on_from(transcript_->call_result(0));
  turn_ends();
  never_again("off the chain");
}

// Two calls one after the other: the first's command, its result, then the
// second call's hook, which hands the message out. Its rows name the first
// call's result, off the chain, though its own call lies on it (the next
// answer names its result, written last).
TEST_F(HookAnswerCalls, AMessageWhoseRowsHangOffTheOtherCallsResultIsGivenOnce) {
  next_turn(1);
  EXPECT_TRUE(prompt().empty());
  transcript_->answer_calls(2);
  EXPECT_TRUE(call_hook().first.empty()) << "nothing waits yet at the first call";
  const std::string first = transcript_->call_result(0);
  ASSERT_TRUE(spool::spool_message("me", "bob", "off the result", veskery()).ok());
  const auto [context, out] = call_hook();
  ASSERT_NE(context.find(">off the result</EVENT>"), std::string::npos);
  transcript_->call_hook_kept(1, first, out, context);
  transcript_->go_on_from(transcript_->call_result(1));
  turn_ends();
  never_again("off the result");
}

// Two calls one after the other, the message handed out at the first's hook
// (its rows name the answer's last row); Escape during the second call's
// command: its result says the user stopped it, the host's note follows, and
// the next prompt names that note. The first call's hand-out is in the
// context all the same.
TEST_F(HookAnswerCalls, AMessageHandedOutBesideACallTheUserStopsIsGivenOnce) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "beside escape", veskery()).ok());
  next_turn(1);
  transcript_->turn_answered();
  transcript_->user_prompt("go on", prompt_id_);
  transcript_->answer_calls(2);
  const auto [context, out] = call_hook();
  ASSERT_NE(context.find(">beside escape</EVENT>"), std::string::npos);
  transcript_->call_hook_kept(0, transcript_->call_row(1), out, context);
  transcript_->call_result(0);
  EXPECT_TRUE(call_hook().first.empty()) << "the second call's hook";
  transcript_->go_on_from(transcript_->call_result(1, /*rejected=*/true));
  transcript_->interrupted();
  next_turn(2);
  EXPECT_EQ(bare_prompt().find("beside escape"), std::string::npos) << "the next prompt";
  turn_ends();
  never_again("beside escape");
}

// A message in three parts, two of them handed out at two prompts; then a
// rewind to before the first prompt or between them, and four turns. The
// hook of the first prompt after the rewind still sees the old branch (the
// host writes the new prompt's row after it) and gives part 3; the message
// counts delivered only once the conversation holds it head to tail.
class HookPartsRewound : public HookAnswerCalls {
 protected:
  void SetUp() override {
    HookAnswerCalls::SetUp();
    body_ = test::numbered_body(20000);  // three parts
    ASSERT_TRUE(spool::spool_message("me", "bob", body_, veskery()).ok());
    whole_line_ = envelope::render_event_line("me", protocol::stored_message("bob", body_));
  }

  void rewound_to_before(size_t to) {
    std::vector<size_t> prompts;
    for (int i = 1; i <= 2; ++i) {
      next_turn(i);
      prompts.push_back(transcript_->prompts());
      ASSERT_NE(prompt().find(fmt::format("<vesk_message_part n=\"{}\" of=\"3\"", i)), std::string::npos);
      turn_ends();
    }
    transcript_->rewind_to_before(prompts.at(to));
    for (int i = 3; i < 7; ++i) {
      next_turn(i);
      prompt();
      turn_ends();
    }
    EXPECT_FALSE(bob_pending()) << "delivered within four turns";
    const auto blocks = transcript_->context();
    // Parts 1 to 3 in that order among what the model has after the rewind.
    std::string line;
    size_t want = 1;
    const std::string open = "<vesk_message_part n=\"";
    for (const auto& block : blocks) {
      for (size_t at = block.find(open); at != std::string::npos; at = block.find(open, at + 1)) {
        if (std::stoul(block.substr(at + open.size())) != want) continue;
        const size_t begin = block.find("\">", at) + 2;
        line += block.substr(begin, block.find("</vesk_message_part>", begin) - begin);
        ++want;
      }
    }
    EXPECT_EQ(want, 4u) << "every part, head to tail";
    EXPECT_TRUE(line == whole_line_) << "the whole line";
    // And nothing of it goes out again.
    next_turn(9);
    EXPECT_EQ(prompt().find("vesk_message_part"), std::string::npos);
    turn_ends();
  }

  bool bob_pending() const {
    for (const auto& row : pending("me")) {
      if (row.from_id == "bob") return true;
    }
    return false;
  }

  std::string body_;
  std::string whole_line_;
};

TEST_F(HookPartsRewound, ARewindToBeforeTheFirstPartBringsTheWholeMessageAgain) { rewound_to_before(0); }

TEST_F(HookPartsRewound, ARewindToBetweenThePartsBringsTheRestAgain) { rewound_to_before(1); }

}  // namespace
}  // namespace vesk
