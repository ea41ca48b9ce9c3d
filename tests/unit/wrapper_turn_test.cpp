// How a run of the agent CLI is judged, from what the real CLI prints when it
// fails, and where an answer may go.
#include "live/wrapper/turn.hpp"

#include <gtest/gtest.h>

namespace vesk::wrapper::turn {
namespace {

// Builds the result of a process that did run; timed_out and output_cut keep their defaults, so
// the cases that need them set them afterwards.
subprocess::CapturedOutput ran(std::string out, std::string err, int32_t code) {
  subprocess::CapturedOutput o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_code = code;
  return o;
}

// Only an exit of zero that neither timed out nor had its output cut gives a response. Otherwise
// the error is the first non-blank line of standard output, else of standard error, else a fixed
// text built from the exit status or the limit that was hit. The timeout text carries the limit
// given to judge (60 s here).
TEST(WrapperTurn, OnlyARunThatExitedZeroWithItsWholeOutputAnswered) {
  auto timed_out = ran("[[REPLY]]late[[/REPLY]]", "", -1);
  timed_out.timed_out = true;
  auto cut = ran("[[REPLY]]x[[/REPLY]]", "", 0);
  cut.output_cut = true;
  struct Case {
    const char* what;
    Result<subprocess::CapturedOutput> run;
    bool ok;
    std::string error;
    bool lost = false;
    bool in_use = false;
  };
  // lost and in_use default to false, so only the lost-session and session-in-use rows set them.
  const Case cases[] = {
      {"an answer", ran("[[REPLY]]hi[[/REPLY]]\n", "", 0), true, ""},
      {"overloaded", ran("API Error: Repeated 529 Overloaded errors. The API is at capacity.\n", "", 1), false,
       "API Error: Repeated 529 Overloaded errors. The API is at capacity."},
      {"not logged in", ran("\n  Not logged in · Please run /login  \nmore\n", "", 1), false,
       "Not logged in · Please run /login"},
      {"lost session", ran("", "No conversation found with session ID: 1234\n", 1), false,
       "No conversation found with session ID: 1234", true},
      {"session in use", ran("", "Error: Session ID 1234 is already in use.\n", 1), false,
       "Error: Session ID 1234 is already in use.", false, true},
      {"standard output first", ran("API Error: 400 bad\n", "a warning\n", 1), false, "API Error: 400 bad"},
      {"silent failure", ran("", " \n", 3), false, "exit status 3 and no output"},
      {"timed out", timed_out, false, "no answer within 60 s; stopped"},
      {"output past the limit", cut, false, "more than 16 MiB of output"},
      {"never started", Error("posix_spawn failed: No such file or directory"), false,
       "posix_spawn failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    // started must follow whether the Result held an output at all, so only a spawn error counts
    // as never started.
    const Outcome o = judge(c.run, std::chrono::seconds(60));
    EXPECT_EQ(o.ok(), c.ok) << c.what;
    EXPECT_EQ(o.response.has_value(), c.ok) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_EQ(o.lost_session, c.lost) << c.what;
    EXPECT_EQ(o.session_in_use, c.in_use) << c.what;
    EXPECT_EQ(o.started, c.run.ok()) << c.what;
  }
  // Whitespace alone is no answer, even with exit status zero.
  EXPECT_FALSE(judge(ran(" \n", "", 0), std::chrono::seconds(1)).response);
  // A cut run reports an exit code of -1 even though its process exited 0, the same as a timed-out
  // run.
  EXPECT_EQ(judge(timed_out, std::chrono::seconds(1)).exit_code, -1);
  EXPECT_EQ(judge(cut, std::chrono::seconds(1)).exit_code, -1);
}

// The lines the real CLI prints (docs/host.md), and what each blames.
TEST(WrapperTurn, AFailureIsClassedByTheLineTheCliPrinted) {
  // classify names Outage for overloads, 5xx errors, rate limits, dropped or refused connections,
  // timeouts and login or key failures. It names Refusal for a prompt too long and for request
  // errors such as 400 and 413, and Unknown for anything else. 401 and 429 count as outages
  // although they are 4xx codes.
  const struct {
    const char* line;
    Failure failure;
  } cases[] = {
      {"API Error: Repeated 529 Overloaded errors. The API is at capacity — this is usually temporary. Try again in a "
       "moment. If it persists, check your inference gateway (127.0.0.1:35789).",
       Failure::Outage},
      {"API Error: 500 Internal server error. This is a server-side issue, usually temporary — try again in a moment.",
       Failure::Outage},
      {"API Error: 503 host-check stand-in fails with 503. This is a server-side issue, usually temporary",
       Failure::Outage},
      {"API Error: Request rejected (429) · This request would exceed the rate limit for your organization of 50 "
       "input tokens per minute. Please try again later.",
       Failure::Outage},
      {"API Error: Connection dropped (ECONNRESET). Check the gateway set in ANTHROPIC_BASE_URL, then try again.",
       Failure::Outage},
      {"API Error: Connection refused — a firewall or proxy may be blocking it (ECONNREFUSED)", Failure::Outage},
      {"Request timed out. If the API is slow to answer, or a proxy or gateway holds responses, set API_TIMEOUT_MS "
       "above 8000.",
       Failure::Outage},
      {"Not logged in · Please run /login", Failure::Outage},
      {"Failed to authenticate. API Error: 401 invalid x-api-key", Failure::Outage},
      {"Prompt is too long · compacted as far as it can go, but the request is still about 215k tokens, over the "
       "200k context limit",
       Failure::Refusal},
      {"Prompt is too long", Failure::Refusal},
      // The CLI compacts a prompt too long first; the compaction's own call
      // failing in an outage is the outage.
      {"Prompt is too long · automatic compaction failed: API Error: 529 Overloaded. This is a server-side issue, "
       "usually temporary — try again in a moment. If it persists, check your inference gateway (127.0.0.1:37471).",
       Failure::Outage},
      {"Prompt is too long · automatic compaction failed: API Error: Repeated 529 Overloaded errors.", Failure::Outage},
      {"Prompt is too long · automatic compaction failed: API Error: 400 prompt is too long", Failure::Refusal},
      {"API Error: 400 messages.0.content: Field required", Failure::Refusal},
      {"API Error: 413 request too large", Failure::Refusal},
      {"API Error: 4000 odd", Failure::Unknown},
      {"Something else went wrong", Failure::Unknown},
      {"", Failure::Unknown},
  };
  // "API Error: 4000 odd" being Unknown shows that the status must be the whole number and not
  // only its first digits.
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.failure) << c.line;

  // The judge classes what it printed; its own limits are of no known kind.
  EXPECT_EQ(judge(ran("Prompt is too long\n", "", 1), std::chrono::seconds(1)).failure, Failure::Refusal);
  EXPECT_EQ(judge(ran("[[REPLY]]x[[/REPLY]]", "", 0), std::chrono::seconds(1)).failure, Failure::None);
  // A process that never started is blamed on an outage.
  EXPECT_EQ(judge(Error("posix_spawn failed: No such file or directory"), std::chrono::seconds(1)).failure,
            Failure::Outage);
  // A timed-out run is Unknown even when its output names a refusal, because the limit decides
  // before the printed text does.
  auto timed_out = ran("Prompt is too long\n", "", -1);
  timed_out.timed_out = true;
  EXPECT_EQ(judge(timed_out, std::chrono::seconds(1)).failure, Failure::Unknown);
  EXPECT_EQ(judge(ran("", "", 3), std::chrono::seconds(1)).failure, Failure::Unknown);
}

// The wrapper's own notices are known by their text, whoever sent them; a
// message that only quotes one is not.
TEST(WrapperTurn, AutomaticNoticesAreKnownByTheirText) {
  // Wraps a body in the msg event the wrapper receives, so each notice is tested as it would
  // arrive.
  const auto msg = [](const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
  };
  for (const std::string& notice :
       {queue_full_reply("tosk-psyche", 1000, 256), set_aside_reply("tosk-psyche", 5, "Prompt is too long"),
        unavailable_notice("API Error: Repeated 529"), recovered_notice(),
        set_aside_notice("bob", 5, "x", "/d"), queue_full_notice(1000, 256, "/d")}) {
    EXPECT_TRUE(is_automatic_notice(msg("tosk-psyche", notice))) << notice;
    EXPECT_TRUE(is_automatic_notice(msg("anyone", notice))) << notice;
    // Text placed before the notice keeps the body from being taken as a notice, whoever sent it.
    EXPECT_FALSE(is_automatic_notice(msg("bob", "He wrote: " + notice))) << notice;
  }
  EXPECT_FALSE(is_automatic_notice(msg("bob", "ask:hi")));
  // A line that is not a msg event is not a notice.
  EXPECT_FALSE(is_automatic_notice("PULSE_TRIGGER (now)"));
}

TEST(WrapperTurn, TheErrorLineIsBoundedAtACharacterBoundary) {
  const std::string line = "é" + std::string(400, 'x');
  // The limit counts bytes and "..." is appended: "é" takes 2 bytes and three x fill the limit of
  // 5.
  EXPECT_EQ(first_line(line, 5), "éxxx...");
  // "éé" needs 4 bytes against a limit of 3, so the cut steps back to the end of the first "é"
  // rather than split the second.
  EXPECT_EQ(first_line("é" + line, 3), "é...");  // not half of the second é
  // With no limit given the cut falls at ERROR_LINE_LIMIT bytes, plus the three dots, for a
  // 402-byte line.
  EXPECT_EQ(first_line(line).size(), ERROR_LINE_LIMIT + 3);
  // Leading blank lines and the spaces around the first real line are dropped.
  EXPECT_EQ(first_line("\n\n short \nnext"), "short");
}

TEST(WrapperTurn, RepliesGoToPerchIdsOnly) {
  struct Case {
    std::string message;
    std::optional<std::string> target;  // none: refused
  };
  // Entities in the sender are decoded before the check, so "a&amp;b" answers to "a&b". An empty
  // sender, a tag that is not upper-case EVENT, or an echo_commune from the psyche name falls back
  // to the own name. Names with path parts, a leading dash or dot, a colon, control characters
  // (decoded or raw) or malformed bytes are refused with an error, not sent to the fallback.
  const Case cases[] = {
      {"<EVENT type=\"msg\" from=\"alice\">x</EVENT>", "alice"},
      {"<EVENT type=\"msg\" from=\"a&amp;b\">x</EVENT>", "a&b"},
      {"<EVENT type=\"msg\" from=\"\">x</EVENT>", "velmo"},
      {"PULSE_TRIGGER (now)", "velmo"},
      // The opening tag counts only in its own case: a lower-case one names no sender.
      {"<event type=\"msg\" from=\"alice\">x</event>", "velmo"},
      {"<Event type=\"msg\" from=\"alice\">x</Event>", "velmo"},
      {"<EVENT type=\"msg\" from=\"a&#xD;b\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"echo_commune\" from=\"velmo-psyche\">x</EVENT>", "velmo"},
      {"<EVENT type=\"msg\" from=\"a/../b\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\"-rf\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\".registry\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\"a:b\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\"ev&#x1B;il\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\"ev\til\">x</EVENT>", std::nullopt},
      {"<EVENT type=\"msg\" from=\"\xC3\x28\">x</EVENT>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = reply_target(c.message, "velmo", "velmo-psyche");
    // ok() must match whether a target is expected, and the names are compared only when both
    // sides have one.
    EXPECT_EQ(target.ok(), c.target.has_value()) << c.message;
    if (target && c.target) EXPECT_EQ(*target, *c.target) << c.message;
  }
}

}  // namespace
}  // namespace vesk::wrapper::turn
