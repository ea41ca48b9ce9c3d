// What the model has is what its conversation holds: the host's transcript
// is a tree of rows cut by compactions. A message handed out at a prompt the
// user withdraws before the answer begins (Escape, Ctrl-C) reaches the model
// once, later; an answer interrupted as it streams keeps its hand-out; after
// a compaction a split message goes on from its head, each part once in what
// the model then has; a fork goes on from the part after those it copied.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/handout_fixture.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "support/handout_blocks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;


// A split message's parts as the model has them, by number: each once, and
// put together in their order, the whole line.
struct Assembled {
  std::map<int, std::string> parts;
  int of = 0;
  int repeated = 0;
};

Assembled assemble(const std::vector<std::string>& blocks) {
  Assembled out;
  const std::string open = "<vesk_message_part n=\"";
  const std::string close = "</vesk_message_part>";
  for (const auto& block : blocks) {
    for (size_t at = block.find(open); at != std::string::npos; at = block.find(open, at + 1)) {
      const int n = std::stoi(block.substr(at + open.size()));
      out.of = std::stoi(block.substr(block.find("of=\"", at) + 4));
      const size_t begin = block.find("\">", at) + 2;
      const std::string text = block.substr(begin, block.find(close, begin) - begin);
      if (!out.parts.emplace(n, text).second) ++out.repeated;
    }
  }
  return out;
}

class HookConversationTree : public test::HookHandout {
 protected:

  void next_turn(int i) { prompt_id_ = fmt::format("4b3a2918-0716-4f5e-8d4c-3b2a1908f7{:02}", i); }
};

// A prompt's hand-out withdrawn before the answer began, then: a new prompt,
// the same prompt sent again, a prompt whose turn makes a call; then more
// turns. The next prompt's hook gives the message again (the withdrawn
// prompt's rows are still the newest, and its turn wrote no end); the model
// has it once, and nothing is left pending.
TEST_F(HookConversationTree, AMessageHandedOutAtAWithdrawnPromptReachesTheModelOnce) {
  enum class Then { NewPrompt, SamePromptAgain, PromptWithACall };
  for (const Then then : {Then::NewPrompt, Then::SamePromptAgain, Then::PromptWithACall}) {
    SCOPED_TRACE(static_cast<int>(then));
    const std::string body = fmt::format("withdrawn {}", static_cast<int>(then));
    ASSERT_TRUE(spool::spool_message("me", "bob", body, veskery()).ok());
    next_turn(10 * static_cast<int>(then));
    ASSERT_NE(prompt().find(">" + body + "</EVENT>"), std::string::npos) << "handed out at the prompt";
    transcript_->withdraw_prompt();  // Escape or Ctrl-C before the first token
    ASSERT_EQ(count_in(transcript_->context(), body), 0);

    next_turn(10 * static_cast<int>(then) + 1);
    const std::string at_next = prompt();
    EXPECT_NE(at_next.find(">" + body + "</EVENT>"), std::string::npos)
        << "a new prompt while the withdrawn one's rows are the newest: out again at once";
    if (then == Then::PromptWithACall) {
      EXPECT_EQ(tool_call().find(body), std::string::npos) << "the turn's call: not again";
    }
    turn_ends();
    for (int i = 2; i < 5; ++i) {
      next_turn(10 * static_cast<int>(then) + i);
      prompt();
      turn_ends();
    }
    EXPECT_EQ(count_in(transcript_->context(), body), 1) << "once in what the model has";
    EXPECT_TRUE(pending("me").empty()) << "nothing left pending";
  }
}

// The session ends while the withdrawn prompt's hand-out waits for its
// branch to show: it goes out by the fallback poll, once.
TEST_F(HookConversationTree, AWithdrawnPromptsMessageGoesToTheFallbackPollWhenTheSessionEnds) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "left behind", veskery()).ok());
  next_turn(1);
  ASSERT_NE(prompt().find(">left behind</EVENT>"), std::string::npos);
  transcript_->withdraw_prompt();
  EXPECT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "prompt_input_exit"), host_env()).code, 0);
  const auto first = test::run_vesk({"poll", "me", "--once"}, env(), "", std::chrono::seconds(20), project());
  EXPECT_NE(first.out.find(">left behind</EVENT>"), std::string::npos) << first.out << first.err;
  ASSERT_TRUE(spool::spool_message("me", "bob", "bound", veskery()).ok());
  const auto again = test::run_vesk({"poll", "me", "--once"}, env(), "", std::chrono::seconds(20), project());
  EXPECT_EQ(again.out.find("left behind"), std::string::npos) << again.out;
}

// Escape once the answer streams: the answer's row names the hand-out's, so
// the model read it; it never goes out again.
TEST_F(HookConversationTree, AnAnswerInterruptedAsItStreamsKeepsItsHandOut) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "read in part", veskery()).ok());
  next_turn(1);
  ASSERT_NE(prompt().find(">read in part</EVENT>"), std::string::npos);
  transcript_->answer();
  transcript_->interrupted();
  next_turn(2);
  EXPECT_EQ(prompt().find("read in part"), std::string::npos);
  turn_ends();
  EXPECT_EQ(count_in(transcript_->context(), "read in part"), 1);
  EXPECT_TRUE(pending("me").empty());
}

class HookSplitAcrossCompaction : public HookConversationTree {
 protected:
  void SetUp() override {
    HookConversationTree::SetUp();
    body_ = test::numbered_body(25000);  // three parts or more
    ASSERT_TRUE(spool::spool_message("me", "bob", body_, veskery()).ok());
    whole_line_ = envelope::render_event_line("me", protocol::stored_message("bob", body_));
  }

  // Prompts, each a turn with one call, until the message is out.
  void until_delivered() {
    for (int i = 0; i < 20 && !pending("me").empty(); ++i) {
      next_turn(50 + i);
      prompt();
      tool_call();
      turn_ends();
    }
    EXPECT_TRUE(pending("me").empty());
  }

  // What the model has holds the message from its head to its tail, each
  // part once.
  void expect_once_whole() {
    const Assembled got = assemble(transcript_->context());
    EXPECT_EQ(got.repeated, 0) << "a part twice";
    ASSERT_EQ(static_cast<int>(got.parts.size()), got.of) << "a part missing";
    std::string line;
    for (const auto& [n, text] : got.parts) line += text;
    EXPECT_TRUE(line == whole_line_) << "the whole line, head and sender first";
  }

  std::string body_;
  std::string whole_line_;
};

// Part 1 kept, then a compaction that keeps none of it (a manual /compact
// between turns): the compacted conversation gets the message from its head.
TEST_F(HookSplitAcrossCompaction, AfterACompactionTheMessageGoesOnFromItsHead) {
  next_turn(1);
  ASSERT_NE(prompt().find("<vesk_message_part n=\"1\""), std::string::npos);
  turn_ends();
  transcript_->compacted();
  until_delivered();
  expect_once_whole();
}

// Part 1 at the prompt, part 2 at the turn's call, then the host compacts in
// the middle of the turn and keeps that call's rows: part 2 stays in what
// the model has, part 1 does not. The head comes again, part 2 never.
TEST_F(HookSplitAcrossCompaction, ACompactionThatKeptALaterPartBringsTheHeadAndNotThatPartAgain) {
  next_turn(1);
  ASSERT_NE(prompt().find("<vesk_message_part n=\"1\""), std::string::npos);
  ASSERT_NE(tool_call().find("<vesk_message_part n=\"2\""), std::string::npos);
  transcript_->compacted(transcript_->last_call_rows());
  turn_ends();
  until_delivered();
  expect_once_whole();
}

// A fork of the conversation after part 1 copies its rows: the fork's own
// hooks go on from part 2, and the fork has each part once.
TEST_F(HookSplitAcrossCompaction, AForkGoesOnFromThePartAfterThoseItCopied) {
  next_turn(1);
  ASSERT_NE(prompt().find("<vesk_message_part n=\"1\""), std::string::npos);
  turn_ends();
  // The fork: a new session whose transcript begins with a copy of the
  // parent's rows, and the perch set up again under it.
  const std::string fork = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
  const fs::path copy = host().write_transcript(project(), fork, test::read_text_file(transcript_->path()));
  perch("me", "listener", fork);
  test::Transcript parent = *transcript_;
  transcript_.emplace(parent.forked_to(copy));
  session_ = fork;
  until_delivered();
  expect_once_whole();
}

}  // namespace
}  // namespace vesk
