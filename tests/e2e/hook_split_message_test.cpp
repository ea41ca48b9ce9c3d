// A message too large for one hook goes out in parts over successive hooks,
// and the parts belong to the conversation they went to: a poll run in that
// conversation prints only the rest, under the message's head; any other
// reader (a poll outside it, a conversation after /clear) gets the whole
// message from its start. No reader gets a tail without its head, and no
// conversation gets a part twice.
#include <csignal>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/handout_fixture.hpp"
#include "road/envelope.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/handout_blocks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;


class HookSplitMessage : public test::HookHandout {
 protected:
  static constexpr const char* kTurn = "7c1e2d3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

  void SetUp() override {
    HookHandout::SetUp();
    body_ = test::numbered_body(25000);  // a few parts: more than two
    // A row may carry its sender as the frame's first line (an anonymous
    // row): the parts then count that line's bytes too.
    const std::string from = sender_line_ ? "" : "bob";
    const std::string row = sender_line_ ? "__REPLY_TO__:bob\n" + body_ : body_;
    ASSERT_TRUE(spool::spool_message("me", from, row, veskery()).ok());
    whole_line_ = envelope::render_event_line("me", protocol::stored_message(from, row));
    ASSERT_EQ(whole_line_, envelope::render_event_line("me", protocol::stored_message("bob", body_)));
  }

  // The poll as the model runs it in its session (VESK_SESSION_ID and
  // VESK_TRANSCRIPT_PATH from the session's shell; `transcript` false: the
  // id alone), or from outside (none): the line it prints. A later message
  // spooled first bounds what it could print, so that it never waits for
  // one; such a line reads as nothing.
  std::string poll_once(const std::optional<std::string>& session, bool transcript = true) {
    EXPECT_TRUE(spool::spool_message("me", "carol", fmt::format("bound {}", ++bounds_), veskery()).ok());
    auto e = env();
    if (session) e.set.push_back({"VESK_SESSION_ID", *session});
    if (session && transcript) e.set.push_back({"VESK_TRANSCRIPT_PATH", transcript_->path().string()});
    const auto r = test::run_vesk({"poll", "me", "--once"}, e, "", std::chrono::seconds(20), project());
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.out.find("from=\"carol\">bound ") != std::string::npos) return "";
    return r.out;
  }

  // Part 1 at the prompt, part 2 at the turn's first call, both kept, and the
  // turn ends.
  void first_two_parts() {
    prompt_id_ = kTurn;
    reader_.add(prompt());
    reader_.add(tool_call());
    ASSERT_EQ(reader_.parts().size(), 2u);
    EXPECT_EQ(reader_.parts()[1].substr(0, 2), "2/");
    turn_ends();
  }

  // The text of parts 1 and 2 as the conversation got them.
  std::string parts_so_far(const std::vector<std::string>& blocks) const {
    std::string joined;
    for (const auto& block : blocks) {
      const size_t begin = block.find("\">", block.find("<vesk_message_part ")) + 2;
      joined += block.substr(begin, block.find("</vesk_message_part>") - begin);
    }
    return joined;
  }

  bool bob_pending() const {
    for (const auto& row : pending("me")) {
      if (row.from_id == "bob") return true;
    }
    return false;
  }

  // Part 1 kept, then the spool's record of the split message moved back
  // into the form an older release wrote (the hooks' record, with no
  // conversation), and the next turn's prompt, which the reader gets.
  void first_prompt_after_an_older_release(test::BlockReader& reader) {
    prompt_id_ = kTurn;
    ASSERT_NE(prompt().find("<vesk_message_part n=\"1\" of=\""), std::string::npos);
    turn_ends();
    auto conn = spool::open("me", veskery());
    ASSERT_TRUE(conn.ok());
    auto row = conn->prepare("SELECT id, next_part, of_parts, body_at FROM parts WHERE kept = 1");
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(*row->step());
    const std::string progress =
        fmt::format(R"({{"progress":{{"row":{},"next":{},"of":{},"body_at":{},"raw":false}}}})",
                    *row->column_int64(0), *row->column_int64(1), *row->column_int64(2), *row->column_int64(3));
    ASSERT_TRUE(conn->exec("DELETE FROM parts").ok());
    test::write_text_file(veskery() / "me" / ".hooks-handout", progress);
    prompt_id_ = "1e2d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b";
    reader.add(prompt());
  }

  // Parts 1 and 2 kept, then a poll of the conversation: it prints the rest
  // once, under the sender's head and a note, so that the parts and the rest
  // give the line whole.
  void expect_the_rest_under_the_head() {
    prompt_id_ = kTurn;
    const std::string part1 = prompt();
    const std::string part2 = tool_call();
    turn_ends();
    const std::string had = parts_so_far({part1, part2});
    ASSERT_EQ(whole_line_.compare(0, had.size(), had), 0) << "parts 1 and 2 are the line's start";

    const std::string out = poll_once(test::kSession);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    const std::string head = "<EVENT type=\"msg\" from=\"bob\">";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out.substr(0, 200);
    const size_t of_at = part1.find(" of=\"") + 5;
    const std::string of = part1.substr(of_at, part1.find('"', of_at) - of_at);
    ASSERT_GE(std::stoi(of), 3);
    const std::string note = "[the rest of a message: its parts 1-2 of " + of + " reached this conversation earlier] ";
    ASSERT_EQ(out.compare(head.size(), note.size(), note), 0) << out.substr(0, 300);
    const std::string rest = out.substr(head.size() + note.size(), out.size() - 1 - head.size() - note.size());
    EXPECT_TRUE(had + rest == whole_line_) << "each byte once";
    EXPECT_FALSE(bob_pending());
    // Nothing of it goes out again, at the next hook or poll.
    EXPECT_EQ(tool_call().find("from=\"bob\""), std::string::npos);
    const std::string again = poll_once(test::kSession);
    EXPECT_TRUE(again.empty()) << again.substr(0, 200);
  }

  bool sender_line_ = false;
  int bounds_ = 0;
  std::string body_;
  std::string whole_line_;
  test::BlockReader reader_;
};

// The stream poll or a `poll --once` of the conversation that has parts 1
// and 2 prints the rest once: the sender's head, a note, and the line from
// where part 3 begins, so that the parts and the rest give the line whole.
TEST_F(HookSplitMessage, APollOfTheConversationPrintsOnlyTheRestUnderTheHead) { expect_the_rest_under_the_head(); }

// The message stored with its sender as its row's first line: the parts count
// that line's bytes, the printed line leaves it out, and the rest begins where
// part 3 does all the same.
class HookSplitMessageWithASenderLine : public HookSplitMessage {
 protected:
  HookSplitMessageWithASenderLine() { sender_line_ = true; }
};

TEST_F(HookSplitMessageWithASenderLine, APollOfTheConversationPrintsOnlyTheRestUnderTheHead) {
  expect_the_rest_under_the_head();
}

// The model starts the perch's stream poll after parts 1 and 2 went out
// (part 2 still awaits its proof): the hooks then hand nothing more out, a
// later hook settles part 2, and the poll prints the rest once.
TEST_F(HookSplitMessage, AStreamPollStartedAfterTheFirstPartsPrintsOnlyTheRest) {
  prompt_id_ = kTurn;
  const std::string part1 = prompt();
  const std::string part2 = tool_call();
  ASSERT_NE(part2.find("<vesk_message_part n=\"2\""), std::string::npos);
  auto e = env();
  e.set.push_back({"VESK_SESSION_ID", test::kSession});
  e.set.push_back({"VESK_TRANSCRIPT_PATH", transcript_->path().string()});
  test::Child poll(VESK_BINARY, {"poll", "me"}, e, project());
  const auto pid = static_cast<uint32_t>(poll.pid());
  ASSERT_TRUE(test::eventually([&] {
    const auto listening = registry::lookup_pid("me", veskery());
    return (listening && *listening == pid) || !poll.running();
  })) << "the poll never listened";
  ASSERT_TRUE(poll.running()) << poll.err();

  // A hook that meets the poll reading its spool (the poll holds the perch's
  // drain lock while it reads) hands nothing out and settles nothing: that is
  // left to a later hook.
  {
    std::optional<spool::DrainLock> reading;
    ASSERT_TRUE(test::eventually(
        [&] { return (reading = spool::DrainLock::try_acquire("me", veskery())).has_value(); },
        std::chrono::seconds(60)));
    EXPECT_TRUE(tool_call().empty()) << "the poll listens: the hooks hand nothing out";
  }
  // The host runs the hook at every tool call: the calls go on until the
  // poll prints the rest.
  std::optional<std::string> line;
  ASSERT_TRUE(test::eventually(
      [&] {
        EXPECT_TRUE(tool_call().empty()) << "the poll listens: the hooks hand nothing out";
        line = poll.read_line(std::chrono::milliseconds(200));
        return line.has_value();
      },
      std::chrono::seconds(60)))
      << poll.err();
  const std::string head = "<EVENT type=\"msg\" from=\"bob\">[the rest of a message: its parts 1-2 of ";
  ASSERT_EQ(line->compare(0, head.size(), head), 0) << line->substr(0, 200);
  const std::string rest = line->substr(line->find("] ") + 2);
  EXPECT_TRUE(parts_so_far({part1, part2}) + rest == whole_line_) << "each byte once";
  // The poll marks the row once its line is out.
  EXPECT_TRUE(test::eventually([&] { return !bob_pending(); }));
  poll.signal(SIGTERM);
  EXPECT_TRUE(poll.wait(std::chrono::seconds(10))) << "ended by its pid";
}

// A poll outside the conversation (no session, another session), or after
// the session's /exit, gets the whole message from its start, once.
TEST_F(HookSplitMessage, AnyOtherPollPrintsTheWholeMessage) {
  first_two_parts();
  EXPECT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "prompt_input_exit"), host_env()).code, 0);
  const std::string out = poll_once("another-session", /*transcript=*/false);
  EXPECT_TRUE(out == whole_line_ + "\n") << out.substr(0, 200);
  EXPECT_FALSE(bob_pending());
  EXPECT_TRUE(poll_once(std::nullopt).empty()) << "once";
}

// A poll that knows the session but not its transcript cannot tell which
// parts the conversation still holds (a compaction, a rewind since): it
// prints the message whole from its head, once.
TEST_F(HookSplitMessage, APollWithTheSessionButNotItsTranscriptPrintsTheWholeMessage) {
  first_two_parts();
  const std::string out = poll_once(test::kSession, /*transcript=*/false);
  EXPECT_TRUE(out == whole_line_ + "\n") << out.substr(0, 200);
  EXPECT_FALSE(bob_pending());
  EXPECT_TRUE(poll_once(test::kSession).empty()) << "once";
}

TEST_F(HookSplitMessage, AFallbackPollWithNoSessionPrintsTheWholeMessage) {
  first_two_parts();
  EXPECT_TRUE(poll_once(std::nullopt) == whole_line_ + "\n");
  EXPECT_TRUE(poll_once(test::kSession).empty()) << "once";
}

// Part 1 kept, then /clear: the new conversation's prompts bring the whole
// message from part 1, head and sender included, each part once.
TEST_F(HookSplitMessage, AConversationAfterAClearGetsTheWholeMessage) {
  prompt_id_ = kTurn;
  ASSERT_NE(prompt().find("<vesk_message_part n=\"1\" of=\""), std::string::npos);
  turn_ends();
  EXPECT_EQ(hook("cleanup-session", test::hook_json::session_end(common(), "clear"), host_env()).code, 0);

  const std::string cleared = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  Common next{cleared};
  next.cwd = project().string();
  next.transcript_path = host().write_transcript(project(), cleared, "").string();
  ASSERT_EQ(hook("plugin-session-start", test::hook_json::session_start(next, "clear"), host_env()).code, 0);
  test::Transcript transcript{fs::path(next.transcript_path)};
  test::BlockReader reader;
  for (int i = 0; i < 10 && reader.lines().empty(); ++i) {
    next.prompt_id = fmt::format("9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b{:02}", i);
    transcript.turn_answered();
    const auto r = hook("hook-prompt", test::hook_json::user_prompt_submit(next, "go on"), host_env());
    ASSERT_EQ(r.code, 0);
    transcript.user_prompt("go on", next.prompt_id);
    if (r.out.empty()) continue;
    transcript.prompt_hook_kept(r.out);
    reader.add(r.out);
  }
  ASSERT_FALSE(reader.parts().empty());
  const std::string of = reader.parts().back().substr(reader.parts().back().find('/') + 1);
  for (size_t i = 0; i < reader.parts().size(); ++i) EXPECT_EQ(reader.parts()[i], fmt::format("{}/{}", i + 1, of));
  ASSERT_EQ(reader.lines().size(), 1u);
  EXPECT_TRUE(reader.lines()[0] == whole_line_);
}

// An older release kept a split message's progress in the hooks' record, not
// in the spool: the next hook takes it over as its conversation's and goes on
// from the next part.
TEST_F(HookSplitMessage, AnOlderReleasesProgressGoesOnFromTheNextPart) {
  test::BlockReader reader;
  ASSERT_NO_FATAL_FAILURE(first_prompt_after_an_older_release(reader));
  ASSERT_EQ(reader.parts().size(), 1u);
  EXPECT_EQ(reader.parts()[0].substr(0, 2), "2/") << "goes on, not from the start";
}

// The older release's progress is taken over once: once the spool says where
// the message stands, a part that was lost goes out again from there, never
// from where the old record stood.
TEST_F(HookSplitMessage, AnOlderReleasesProgressIsTakenOverOnce) {
  test::BlockReader reader;
  ASSERT_NO_FATAL_FAILURE(first_prompt_after_an_older_release(reader));
  // Part 3 at the turn's call, which the user interrupts: its output is lost.
  const std::string lost = tool_call(/*kept=*/false);
  ASSERT_NE(lost.find("<vesk_message_part n=\"3\""), std::string::npos) << lost.substr(0, 200);
  transcript_->interrupted();
  prompt_id_ = "2f3e4d5c-6b7a-4899-8a1b-2c3d4e5f6a7b";
  reader.add(prompt());
  ASSERT_EQ(reader.parts().size(), 2u);
  EXPECT_EQ(reader.parts()[0].substr(0, 2), "2/");
  EXPECT_EQ(reader.parts()[1].substr(0, 2), "3/") << "the lost part again, not the old record's";
}

}  // namespace
}  // namespace vesk
