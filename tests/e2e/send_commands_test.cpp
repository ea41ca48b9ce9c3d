// send, ring and the deprecated reply, driven as a user drives them.
#include <csignal>

#include <fmt/format.h>

#include "common/process.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class SendCommands : public PollE2E {};

// Each malformed invocation must fail with one line on stderr and nothing on stdout. It must also
// leave no spool behind and no path outside the home.
TEST_F(SendCommands, RefusalsExitNonZeroWithOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {"target with a slash", {"send", "../etc"}, "hi"},
      {"dot target", {"send", ".."}, "hi"},
      {"target with a colon", {"send", "c:x"}, "hi"},
      {"empty body", {"send", "inbox", "me"}, ""},
      {"only a line end", {"send", "inbox", "me"}, "\n"},
      {"invalid UTF-8", {"send", "inbox", "me"}, "bad \xff\xfe bytes"},
      {"sender with a line break", {"send", "inbox", "me\nforged"}, "hi"},
      {"reply-to with a slash", {"send", "inbox", "--reply-to", "a/b"}, "hi"},
      {"ring without FROM", {"ring", "inbox"}, "hi"},
  };
  for (const auto& c : cases) {
    auto run = vesk(c.args, c.body);
    EXPECT_NE(run.code, 0) << c.name;
    // Exit code 2 has another meaning, so a refusal must not use it.
    EXPECT_NE(run.code, 2) << c.name << ": 2 means handoff";
    EXPECT_EQ(run.out, "") << c.name;
    ASSERT_FALSE(run.err.empty()) << c.name;
    // The first line feed is the last byte, so the error is exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.name << ": one line: " << run.err;
  }
  // None of the cases above may have spooled anything.
  EXPECT_FALSE(fs::exists(veskery() / "inbox" / "spool.db")) << "nothing was spooled";
  // The `../etc` target must not have created a directory next to the home.
  EXPECT_FALSE(fs::exists(scratch.path() / "etc")) << "no path outside the home was made";
}

// Exit code 1 with "too large": the one-byte-over body is refused rather than cut.
TEST_F(SendCommands, TooLargeBodyIsRefused) {
  const std::string body(16 * 1024 * 1024, 'x');  // with the frame's final LF one byte too many
  auto run = vesk({"send", "inbox"}, body, 30s);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
}

// A frame carries the sender line and a final line end besides the body: the
// largest body that fits is taken and delivered whole; one byte more is
// refused with that largest size, and nothing is sent.
TEST_F(SendCommands, TheLargestBodyThatFitsOneFrameIsDeliveredAndOneMoreByteIsRefused) {
  struct Case {
    const char* what;
    std::string from;
    size_t size;
    size_t largest;  // the largest body from that sender
  };
  // A frame holds at most 16777216 bytes including the final LF, so a bare body can be 16777215. A
  // sender line of 17 bytes leaves 16777215 − 17 = 16777198.
  const Case cases[] = {
      {"no sender, the largest", "", 16777215, 16777215},
      {"no sender, one byte more", "", 16777216, 16777215},
      {"a sender, the largest", "bob", 16777198, 16777198},  // "__REPLY_TO__:bob\n" takes 17 bytes
      {"a sender, one byte more", "bob", 16777199, 16777198},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"send", "inbox"};
    // The sender is passed only when there is one; an empty `from` sends anonymously.
    if (!c.from.empty()) args.push_back(c.from);
    const std::string body(c.size, 'x');
    const auto run = vesk(args, body, 60s);
    if (c.size <= c.largest) {
      EXPECT_EQ(run.code, 0) << c.what << ": " << run.err;
      // `--once` drains the message, so each case starts with an empty inbox.
      const auto poll = vesk({"poll", "inbox", "--once"}, {}, 60s);
      EXPECT_EQ(poll.code, 0) << c.what << ": " << poll.err;
      // Comparing inside EXPECT_TRUE avoids printing a 16 MB string on failure. Only the first 80
      // bytes of the output are shown.
      EXPECT_TRUE(poll.out == "<EVENT type=\"msg\" from=\"" + c.from + "\">" + body + "</EVENT>\n")
          << c.what << ": " << poll.out.substr(0, 80);
    } else {
      // A refusal exits 1 and reports both the offered size and the largest size that fits for
      // that form of send.
      EXPECT_EQ(run.code, 1) << c.what;
      EXPECT_EQ(run.err, fmt::format("SEND-INVALID: message too large ({} bytes; the largest body that fits one "
                                     "frame{} is {} bytes)\n",
                                     c.size, c.from.empty() ? "" : " with its sender line", c.largest))
          << c.what;
    }
    // Whether the send was delivered or refused, no message may still be waiting afterwards.
    EXPECT_LE(pending("inbox"), 0) << c.what << ": nothing waits";
  }
}

// `--reply-to` wins over the positional sender; the stored row names `answer-here`.
TEST_F(SendCommands, ReplyToNamesTheSenderTheTargetSees) {
  ASSERT_EQ(vesk({"send", "inbox", "from-positional", "--reply-to", "answer-here"}, "q").code, 0);
  auto rows = spool::peek_all("inbox", veskery());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).from_id, "answer-here");
  EXPECT_EQ(rows->at(0).body, "q") << "one final line end is not part of the message";
}

// A deferred send must not be pushed to a poll that is listening. That poll still prints it on its
// next turn, reading it from the spool.
TEST_F(SendCommands, DeferredOnlySpoolsEvenWhileAPollListens) {
  auto poll = start_poll({"poll", "inbox"});
  ASSERT_EQ(vesk({"send", "inbox", "me", "--deferred"}, "later").code, 0);
  // The poll does print it, from the spool, on its next turn.
  EXPECT_EQ(poll->read_line(5s), "<EVENT type=\"msg\" from=\"me\">later</EVENT>");
}

// `ring` spools the message to bob, then listens on alice for one reply, prints it, exits 0, and
// frees the perch.
TEST_F(SendCommands, RingSendsAndPrintsTheReply) {
  auto ring = spawn({"ring", "bob", "alice"});
  ring->write_stdin("ping\n");
  ring->close_stdin();
  ASSERT_TRUE(eventually([&] { return pending("bob") == 1; })) << ring->err();
  ASSERT_TRUE(eventually([&] { return registered_pid("alice").has_value(); })) << "ring listens on alice";
  ASSERT_EQ(send("alice", "bob", "pong").code, 0);
  EXPECT_EQ(ring->read_line(10s), "<EVENT type=\"msg\" from=\"bob\">pong</EVENT>");
  EXPECT_EQ(ring->wait(5s), 0) << ring->err();
  EXPECT_FALSE(registered_pid("alice")) << "the one-shot poll released the perch";
}

// The poll that ring starts is a separate process. It is found through alice's record, not equal
// to ring's pid, and matching the registry. Killing ring with SIGKILL must still end that poll.
TEST_F(SendCommands, RingKilledOutrightEndsItsPoll) {
  auto ring = spawn({"ring", "bob", "alice"});
  ring->write_stdin("ping\n");
  ring->close_stdin();
  std::optional<uint32_t> poll_pid;
  ASSERT_TRUE(eventually([&] {
    auto rec = info("alice");
    poll_pid = rec ? rec->pid.number() : std::nullopt;
    return poll_pid && *poll_pid != static_cast<uint32_t>(ring->pid()) && registered_pid("alice") == poll_pid;
  })) << ring->err();
  ASSERT_TRUE(process::is_process_alive(*poll_pid));
  ring->signal(SIGKILL);
  ASSERT_TRUE(ring->wait(5s).has_value());
  EXPECT_TRUE(eventually([&] { return !process::is_process_alive(*poll_pid); }, 5s))
      << "the poll outlived the ring that started it";
}

// When alice already has a listening poll, ring still sends its message but leaves the reply to
// that poll. Ring exits 0 with a notice, and the poll keeps its registration.
TEST_F(SendCommands, RingLeavesTheReplyToAPollAlreadyListeningOnFrom) {
  auto stream = start_poll({"poll", "alice"});
  const auto pid = static_cast<uint32_t>(stream->pid());
  auto ring = vesk({"ring", "bob", "alice"}, "ping", 10s);
  EXPECT_EQ(ring.code, 0) << ring.err;
  EXPECT_NE(ring.err.find("already has a listening poll"), std::string::npos) << ring.err;
  EXPECT_EQ(registered_pid("alice"), pid) << "the stream keeps its registration";
  EXPECT_EQ(pending("bob"), 1);
  ASSERT_EQ(send("alice", "bob", "pong").code, 0);
  EXPECT_EQ(stream->read_line(5s), "<EVENT type=\"msg\" from=\"bob\">pong</EVENT>");
}

// The deprecated `reply` still delivers, with alice as sender. Its stderr points to `send
// --reply-to`.
TEST_F(SendCommands, DeprecatedReplySendsAndNamesItsSuccessor) {
  auto run = vesk({"reply", "bob", "alice"}, "answer");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("send --reply-to"), std::string::npos) << run.err;
  auto rows = spool::peek_all("bob", veskery());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).from_id, "alice");
  EXPECT_EQ(rows->at(0).body, "answer");
}

TEST_F(SendCommands, PollAndSetupRefuseIdsThatAreNotOnePathComponent) {
  // `--` makes `-x` an id instead of an option. Each of the four ids must be refused by both
  // `poll` and `setup`.
  for (const char* id : {"..", "a/b", "-x", "c:d"}) {
    for (const char* cmd : {"poll", "setup"}) {
      auto run = vesk({cmd, "--", id}, {}, 5s);
      EXPECT_NE(run.code, 0) << cmd << " " << id;
      EXPECT_EQ(run.out, "") << cmd << " " << id;
    }
  }
  EXPECT_FALSE(fs::exists(home / "a")) << "nothing created outside the veskery";
  EXPECT_FALSE(fs::exists(veskery() / "a"));
  // A `..` id must not have reached the registry.
  EXPECT_FALSE(fs::exists(veskery() / ".registry") && registered_pid("..").has_value());
}

// Every command that creates, reads, sends to or fires for a perch refuses the
// same ids, each with its own one-line error, and leaves nothing behind: no
// message or alarm may pile up in a perch that no poll can read.
TEST_F(SendCommands, EveryCommandThatNamesAPerchRefusesTheSameIds) {
  struct Command {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas below capture anything.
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
  // The ids are a leading dash, an option-like name, a slash, a parent reference, a colon, and
  // invalid UTF-8.
  const std::string ids[] = {"-x", "--setup", "a/b", "..", "c:d", "bad\xff"};
  for (const auto& command : commands) {
    for (const auto& id : ids) {
      const std::string what = std::string(command.name) + " '" + id + "'";
      auto run = vesk(command.args(id), "hi");
      const std::string deprecated = "DEPRECATED:";  // reply's notice comes first, by design
      // Drops `reply`'s first line, the deprecation notice, so the line-count check below sees
      // only the refusal.
      if (run.err.rfind(deprecated, 0) == 0) run.err.erase(0, run.err.find('\n') + 1);
      EXPECT_EQ(run.code, 1) << what << ": " << run.err;
      EXPECT_EQ(run.out, "") << what;
      // `rfind(prefix, 0) == 0` means stderr starts with the prefix.
      EXPECT_EQ(run.err.rfind(command.prefix, 0), 0u) << what << ": " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    }
  }
  // The error code keeps the walk from throwing when the veskery was never created.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(veskery(), ec)) {
    const auto name = entry.path().filename().string();
    // Every entry, at any depth, must have a name starting `.registry`. Anything else was left
    // behind by a refusal.
    EXPECT_TRUE(name.rfind(".registry", 0) == 0) << "left behind: " << entry.path();
  }
}

// Only a leading dash is refused. Ids that merely end in a dash work for send, new-alarm and
// setup.
TEST_F(SendCommands, IdsThatOnlyEndInADashAreTaken) {
  EXPECT_EQ(vesk({"send", "--", "x-", "me-"}, "hi").code, 0);
  EXPECT_EQ(vesk({"new-alarm", "x-", "+1m", "--", "hi"}).code, 0);
  EXPECT_EQ(vesk({"setup", "x-"}).code, 0);
}

}  // namespace
}  // namespace vesk::test
