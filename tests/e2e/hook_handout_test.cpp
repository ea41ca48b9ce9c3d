// The hooks hand waiting messages out as the host runs them, with the host's
// transcript beside them: no reply past what the host shows inline, every
// message once and in order over successive hooks (a large one in parts
// that give back its exact bytes), and a prompt's hand-out that the host
// threw away goes out again while one the transcript holds does not.
#include <algorithm>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/handout_fixture.hpp"
#include "e2e/hook_fixture.hpp"
#include "road/registry.hpp"
#include "hooks/hook_reply.hpp"
#include "road/envelope.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/handout_blocks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::hook_json::Common;
using test::HookHandout;
using test::kSession;
using test::Transcript;

// Each body distinct throughout, so that a repeated or misplaced stretch shows.
std::string body_of(const std::string& tag, size_t size) {
  std::string body = tag;
  for (int i = 0; body.size() < size; ++i) {
    body += i % 7 == 0 ? "\n<&\"é😀\"> " : "." + tag + "-" + std::to_string(i);
  }
  body.resize(size);
  while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
  while (!body.empty() && static_cast<unsigned char>(body.back()) >= 0xC0) body.pop_back();
  return body;
}

TEST_F(HookHandout, ABacklogGoesOutWithinTheLimitEveryMessageOnceInOrderOverSuccessiveHooks) {
  std::vector<std::string> sent;
  for (int i = 1; i <= 30; ++i) sent.push_back(body_of("small-" + std::to_string(i), 400));
  sent.push_back(body_of("large", 30000));
  for (const auto& body : sent) ASSERT_TRUE(spool::spool_message("me", "hc-tester", body, veskery()).ok());

  struct Case {
    const char* what;
    bool prompts_only;
  };
  for (const auto& c : {Case{"a prompt, then tool calls", false}, Case{"prompts only", true}}) {
    SCOPED_TRACE(c.what);
    if (c.prompts_only) {
      for (const auto& body : sent) ASSERT_TRUE(spool::spool_message("me", "hc-tester", body, veskery()).ok());
    }
    test::BlockReader read;
    for (int hook = 0; hook < 40; ++hook) {
      const std::string block = hook == 0 || c.prompts_only ? prompt() : tool_call();
      if (block.empty()) break;
      read.add(block);
    }
    EXPECT_EQ(bodies_of(read.lines()), sent);
    EXPECT_GE(read.blocks(), 5u) << "42,000 bytes need five hooks at least";
    // The large one's escaped line needs four parts or more, numbered in turn.
    ASSERT_GE(read.parts().size(), 4u);
    for (size_t i = 0; i < read.parts().size(); ++i) {
      EXPECT_EQ(read.parts()[i], fmt::format("{}/{}", i + 1, read.parts().size()));
    }
    EXPECT_TRUE(pending("me").empty());
  }
}

TEST_F(HookHandout, APromptHandOutTheTranscriptDoesNotHoldGoesOutAgain) {
  for (const char* body : {"one", "two"}) ASSERT_TRUE(spool::spool_message("me", "bob", body, veskery()).ok());
  const std::string dropped = prompt(/*kept=*/false);
  ASSERT_NE(dropped.find(">two</EVENT>"), std::string::npos) << dropped;
  EXPECT_EQ(pending("me").size(), 2u) << "nothing is marked before the transcript shows it";

  const std::string again = prompt();
  EXPECT_EQ(again.substr(again.find('\n')), dropped.substr(dropped.find('\n')));
  EXPECT_NE(again.substr(0, again.find('\n')), dropped.substr(0, dropped.find('\n'))) << "a new tag";

  // Held: the next hook marks it and repeats nothing.
  EXPECT_EQ(tool_call(), "");
  EXPECT_TRUE(pending("me").empty());
  ASSERT_TRUE(spool::spool_message("me", "bob", "three", veskery()).ok());
  const std::string third = prompt();
  EXPECT_NE(third.find(">three</EVENT>"), std::string::npos) << third;
  EXPECT_EQ(third.find(">two</EVENT>"), std::string::npos) << third;
  EXPECT_EQ(prompt(), "");
  EXPECT_TRUE(pending("me").empty());
}

// The host writes its transcript in batches: the prompt hook's row may reach
// the file only after the turn's first tool call has started. That tool
// call's hook belongs to the same prompt, which proves the hand-out went
// through; a hook of another prompt still needs the transcript.
TEST_F(HookHandout, AHookOfTheSamePromptsTurnHoldsItsHandOutBeforeTheTranscriptShowsIt) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "one", veskery()).ok());
  prompt_id_ = "68e3ebc0-7c0d-40f8-b124-c1dcadc542a5";
  const std::string first = prompt(/*kept=*/false);
  ASSERT_NE(first.find(">one</EVENT>"), std::string::npos) << first;
  EXPECT_EQ(tool_call(), "") << "the same turn: nothing repeated";
  EXPECT_TRUE(pending("me").empty());

  ASSERT_TRUE(spool::spool_message("me", "bob", "two", veskery()).ok());
  const std::string second = prompt(/*kept=*/false);
  ASSERT_NE(second.find(">two</EVENT>"), std::string::npos) << second;
  prompt_id_ = "1d012b94-9000-4047-bb04-9e3a09d79957";
  const std::string again = tool_call();
  EXPECT_NE(again.find(">two</EVENT>"), std::string::npos) << "another prompt, and no row: out again";
  EXPECT_EQ(tool_call(), "") << "the same turn goes on: held";
  EXPECT_TRUE(pending("me").empty());
}

// A tool call's hand-out is kept only on its own row in the transcript: the
// host writes it with the call's result, before the next call's hooks. A
// hook of the same turn without the row (a sibling call's, a prompt typed
// meanwhile and queued) proves nothing; the rows then wait, and a hook of
// another turn sends them out again unless the row came.
TEST_F(HookHandout, AToolCallsHandOutIsKeptOnlyOnItsOwnRow) {
  struct Case {
    const char* what;
    bool row_written;  // after the hook of the same turn
  };
  for (const auto& c : {Case{"the row never comes: an interrupt", false}, Case{"the row comes late", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(spool::spool_message("me", "bob", "one", veskery()).ok());
    prompt_id_ = std::string("5b0c8d2e-0d6e-4a8a-9d55-0e6f4f1c2a01-") + (c.row_written ? "a" : "b");
    const auto r = hook("hook-check", test::hook_json::pre_tool_use(common()), host_env());
    ASSERT_NE(r.out.find(">one</EVENT>"), std::string::npos) << r.out;
    const auto context = nlohmann::json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
    EXPECT_EQ(pending("me").size(), 1u) << "nothing is marked as the hook prints";
    // A queued prompt's hook and a sibling call's, with the turn's id.
    EXPECT_EQ(prompt(/*kept=*/false), "");
    EXPECT_EQ(tool_call(), "");
    EXPECT_EQ(pending("me").size(), 1u) << "neither marked nor handed out again";
    if (c.row_written) {
      transcript_->tool_hook_kept(r.out.substr(0, r.out.size() - 1), context);
    } else {
      transcript_->interrupted();
    }
    // The next prompt's turn decides by the transcript.
    prompt_id_ = std::string("0c3f1e94-7b1d-4f8e-8a57-6a1d2b3c4d02-") + (c.row_written ? "a" : "b");
    const std::string next = prompt();
    EXPECT_EQ(next.find(">one</EVENT>") != std::string::npos, !c.row_written) << next;
    EXPECT_EQ(tool_call(), "");
    prompt_id_ = std::string("9a7e6d5c-4b3a-4291-8f7e-6d5c4b3a2903-") + (c.row_written ? "a" : "b");
    EXPECT_EQ(prompt(), "") << "once";
    EXPECT_TRUE(pending("me").empty());
  }
}

// A prompt typed while a tool call runs is queued, and its hook runs at
// once with the running turn's id: the host keeps what it printed only with
// the turn's next rows (the call's result; after Escape, the prompt's own
// turn), and throws it away when the user pulls the prompt back into the
// input. Another hook of the turn is no evidence for it.
TEST_F(HookHandout, AQueuedPromptsHandOutIsKeptOnlyOnItsOwnRow) {
  enum class Then { PulledBack, KeptWithTheResult, KeptAfterEscape };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {{"pulled back, then the turn's next call", Then::PulledBack},
                        {"kept with the call's result", Then::KeptWithTheResult},
                        {"Escape: kept with the prompt's own turn", Then::KeptAfterEscape}};
  int turn = 0;
  const auto next_turn = [&] { prompt_id_ = fmt::format("6c1f0a2e-0000-4000-8000-{:012}", ++turn); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next_turn();
    EXPECT_EQ(prompt(), "");
    EXPECT_EQ(tool_call(), "") << "the call that runs";
    ASSERT_TRUE(spool::spool_message("me", "bob", "one", veskery()).ok());
    const std::string out = queued_prompt();
    ASSERT_NE(out.find(">one</EVENT>"), std::string::npos) << out;
    switch (c.then) {
      case Then::PulledBack:
        transcript_->pulled_back();
        break;
      case Then::KeptWithTheResult:
        transcript_->prompt_hook_kept(out);
        break;
      case Then::KeptAfterEscape:
        transcript_->interrupted();
        next_turn();
        transcript_->user_prompt("queued", prompt_id_);
        transcript_->prompt_hook_kept(out);
        break;
    }
    if (c.then != Then::KeptAfterEscape) {
      EXPECT_EQ(tool_call(), "") << "the turn's next call: nothing repeated";
      EXPECT_EQ(pending("me").size(), c.then == Then::PulledBack ? 1u : 0u) << "kept only on its row";
    }
    next_turn();
    const std::string next = prompt();
    EXPECT_EQ(next.find(">one</EVENT>") != std::string::npos, c.then == Then::PulledBack) << next;
    EXPECT_EQ(tool_call(), "");
    next_turn();
    EXPECT_EQ(prompt(), "") << "once";
    EXPECT_TRUE(pending("me").empty());
  }
}

// The host may write much after a hook before the hook's own row: a pasted
// prompt (twice, on a session's first prompt), a tool's output. The row
// counts wherever it lies after the hand-out.
TEST_F(HookHandout, AHandOutsRowFarBehindALargeRowStillCounts) {
  for (const bool at_prompt : {true, false}) {
    SCOPED_TRACE(at_prompt ? "a prompt's hand-out" : "a tool call's");
    ASSERT_TRUE(spool::spool_message("me", "bob", "one", veskery()).ok());
    prompt_id_ = std::string("31d5a0c2-5f0e-4b8e-9c2a-7d3e1f4b6a01-") + (at_prompt ? "a" : "b");
    const std::string block = at_prompt ? prompt(/*kept=*/false) : tool_call(/*kept=*/false);
    ASSERT_NE(block.find(">one</EVENT>"), std::string::npos) << block;
    transcript_->large_user_row(5 * 1024 * 1024);
    if (at_prompt) {
      transcript_->prompt_hook_kept(block + "\n");
    } else {
      transcript_->tool_hook_kept("{}", block);
    }
    prompt_id_ = std::string("8e2b7c14-1a3d-4c5e-9f60-2b4d6e8fa002-") + (at_prompt ? "a" : "b");
    EXPECT_EQ(prompt(), "") << "not handed out again";
    EXPECT_TRUE(pending("me").empty());
  }
}

// What a hand-out record keeps is bounded at the input, and a host whose
// transcript holds no hook rows at all costs a few repeats: over six hooks a
// message goes out at most three times, never in an endless stream.
TEST_F(HookHandout, HandOutsRepeatAFewTimesAtMost) {
  struct Case {
    const char* what;
    bool huge_prompt_id;
  };
  for (const auto& c : {Case{"a prompt id of 70,000 characters", true}, Case{"no hook rows at all", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(spool::spool_message("me", "bob", "again?", veskery()).ok());
    int handed = 0;
    for (int hook = 0; hook < 6; ++hook) {
      prompt_id_ = c.huge_prompt_id ? std::string(70000, 'a' + hook) : fmt::format("turn-{}-{}", c.what, hook);
      // The host writes a row for the hand-out, but not one the settle reads.
      const std::string block = prompt(/*kept=*/false);
      if (block.find(">again?</EVENT>") != std::string::npos) ++handed;
    }
    EXPECT_LE(handed, 3);
    if (c.huge_prompt_id) {
      EXPECT_FALSE(fs::exists(veskery() / "me" / ".hooks-handout")) << "no record its reader would refuse";
    } else {
      EXPECT_EQ(handed, 3);
      EXPECT_TRUE(pending("me").empty()) << "counted delivered after the third";
    }
    std::vector<int64_t> left;
    for (const auto& row : pending("me")) left.push_back(row.id);
    ASSERT_TRUE(spool::mark_delivered("me", left, veskery()).ok());
  }
}

// A hand-out's rows are held from every poll of the perch until its settle:
// the fallback poll in the very tool call that handed them out prints only
// what came after, and a stream poll started then gets them only once a
// settle finds the hand-out lost, and then once.
TEST_F(HookHandout, PollsNeverPrintAHandOutThatAwaitsItsSettle) {
  ASSERT_TRUE(spool::spool_message("me", "bob", "handed", veskery()).ok());
  prompt_id_ = "44a1f0d2-7c3b-4e5a-8b6c-9d0e1f2a3b04";
  const std::string block = tool_call(/*kept=*/false);
  ASSERT_NE(block.find(">handed</EVENT>"), std::string::npos) << block;
  ASSERT_TRUE(spool::spool_message("me", "bob", "later", veskery()).ok());

  const auto once = test::run_vesk({"poll", "me", "--once"}, env(), "", std::chrono::seconds(20), project());
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_EQ(once.out.find(">handed</EVENT>"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find(">later</EVENT>"), std::string::npos) << once.out;

  test::Child stream(VESK_BINARY, {"poll", "me"}, env(), project());
  ASSERT_TRUE(test::eventually([&] {
    const auto pid = registry::lookup_pid("me", veskery());
    return pid && *pid == static_cast<uint32_t>(stream.pid());
  })) << stream.err();
  // The turn was interrupted: the next prompt's hook finds the hand-out lost
  // and leaves its rows to the poll that now listens. A hook that meets the
  // poll reading its spool (the poll holds the perch's drain lock while it
  // reads) leaves that to a later prompt's, so prompts go on until the poll
  // prints the rows.
  transcript_->interrupted();
  int prompts = 0;
  std::optional<std::string> line;
  ASSERT_TRUE(test::eventually(
      [&] {
        prompt_id_ = fmt::format("7f3e2d1c-0b9a-4867-a5b4-c3d2e1f0{:04}", ++prompts);
        EXPECT_EQ(prompt(), "");
        line = stream.read_line(std::chrono::milliseconds(200));
        return line.has_value();
      },
      std::chrono::seconds(60)))
      << stream.err();
  EXPECT_NE(line->find(">handed</EVENT>"), std::string::npos) << *line;
  EXPECT_TRUE(test::eventually([&] { return pending("me").empty(); }));
  EXPECT_EQ(prompt(), "");
  stream.signal(SIGTERM);
  EXPECT_EQ(stream.wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(stream.read_rest(std::chrono::seconds(5)), "") << "once";
}

// The simulated session over many turns: messages arrive between hooks, the
// user interrupts at random (the output of that hook is lost and the turn
// ends; the next prompt has a new id), and whatever reached the model is
// read back. Every message reaches it exactly once, in order, a split one
// part by part.
TEST_F(HookHandout, WithRandomLossesEveryMessageReachesTheModelOnceInOrder) {
  std::mt19937 random(20261215);
  std::vector<std::string> sent;
  test::BlockReader model;
  int turn = 0;
  int hooks = 0;
  const auto send_some = [&] {
    for (int n = std::uniform_int_distribution<int>(0, 2)(random); n > 0; --n) {
      const bool large = std::uniform_int_distribution<int>(0, 9)(random) == 0;
      sent.push_back(body_of("m" + std::to_string(sent.size()), large ? 20000 : 300));
      ASSERT_TRUE(spool::spool_message("me", "bob", sent.back(), veskery()).ok());
    }
  };
  while (hooks < 90) {
    prompt_id_ = fmt::format("00000000-0000-4000-8000-{:012}", ++turn);
    send_some();
    const bool lost = std::uniform_int_distribution<int>(0, 9)(random) < 3;
    const std::string at_prompt = prompt(!lost);
    ++hooks;
    if (lost) {
      transcript_->interrupted();  // the prompt was interrupted: no turn
      continue;
    }
    if (!at_prompt.empty()) model.add(at_prompt);
    for (int calls = std::uniform_int_distribution<int>(0, 3)(random); calls > 0; --calls) {
      send_some();
      const bool interrupted = std::uniform_int_distribution<int>(0, 9)(random) < 3;
      const std::string context = tool_call(!interrupted);
      ++hooks;
      if (interrupted) {
        transcript_->interrupted();  // the call and the turn end; the context never reached the model
        break;
      }
      if (!context.empty()) model.add(context);
    }
  }
  // Quiet turns until nothing waits.
  for (int quiet = 0; quiet < 40 && !pending("me").empty(); ++quiet) {
    prompt_id_ = fmt::format("00000000-0000-4000-8000-{:012}", ++turn);
    const std::string block = prompt();
    if (!block.empty()) model.add(block);
  }
  EXPECT_EQ(bodies_of(model.lines()), sent);
  EXPECT_TRUE(pending("me").empty());
}

TEST_F(HookHandout, ADroppedPartGoesOutAgainAsTheSamePart) {
  const std::string large = body_of("split", 20000);
  ASSERT_TRUE(spool::spool_message("me", "bob", large, veskery()).ok());
  test::BlockReader read;
  read.add(tool_call());
  const std::string dropped = prompt(/*kept=*/false);
  ASSERT_NE(dropped.find("<vesk_message_part n=\"2\" of=\""), std::string::npos) << dropped;
  const std::string again = prompt();
  EXPECT_EQ(again.substr(again.find('\n')), dropped.substr(dropped.find('\n')));
  read.add(again);
  for (int hook = 0; hook < 10; ++hook) {
    const std::string block = tool_call();
    if (block.empty()) break;
    read.add(block);
  }
  ASSERT_GE(read.parts().size(), 3u);
  for (size_t i = 0; i < read.parts().size(); ++i) {
    EXPECT_EQ(read.parts()[i], fmt::format("{}/{}", i + 1, read.parts().size()));
  }
  EXPECT_EQ(bodies_of(read.lines()), std::vector<std::string>{large});
  EXPECT_TRUE(pending("me").empty());
}

}  // namespace
}  // namespace vesk
