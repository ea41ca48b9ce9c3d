// What one run of the agent CLI gave the Psyche's turn, and where its answers
// may go. The CLI reports a failed model call on standard output with exit
// status 1, so output alone never means an answer: only a run that exited 0
// within its time limit, with its output whole, answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/subprocess.hpp"

namespace vesk::wrapper::turn {

// The most output of one run that is kept; a run that writes more failed.
inline constexpr size_t OUTPUT_LIMIT = 16 * 1024 * 1024;
// The most of a failure's text that reaches the log or Self.
inline constexpr size_t ERROR_LINE_LIMIT = 300;

// What a failed run says about whom to blame, from the line the CLI printed
// (docs/host.md lists the texts):
// - Outage: the service or the CLI cannot answer anything now (overloaded,
//   a server error, a rate limit, no network, no login, the CLI missing);
//   it passes, and no message is to blame for it.
// - Refusal: the API refused the request itself (the prompt is too long, the
//   request is invalid); the message is to blame, and the session that holds
//   it is spoiled: the CLI keeps a failed prompt and sends it again with the
//   next one.
// - Unknown: anything else (no answer within the time limit, too much
//   output, a line of no known kind).
enum class Failure { None, Outage, Refusal, Unknown };

// How one run ended.
struct Outcome {
  // A successful run's output, when it holds more than white space.
  std::optional<std::string> response;
  // The CLI's exit status when it answered or failed by itself; -1 when it
  // was not started, was stopped at its time limit, or wrote past the limit.
  // 0 means success and nothing else does.
  int32_t exit_code = -1;
  // The CLI was started (a run that never reached it creates no session).
  bool started = false;
  // "No conversation found with session ID: V": the session is gone.
  bool lost_session = false;
  // "Error: Session ID U is already in use.": the session exists.
  bool session_in_use = false;
  // "Prompt is too long · automatic compaction failed: ...": the session
  // must be compacted before its next request, so what it holds now reaches
  // the model only as the compaction's summary.
  bool compaction_failed = false;
  // The run asked for a kept message's answer, the CLI compacted the session
  // first, and the response answers nobody: the model met the message only
  // in the summary. The CLI worked, yet the message is not answered.
  bool unanswered = false;
  // The wrapper's own stop ended the run: it says nothing about the CLI.
  bool stopped = false;
  // The bytes the run was given on its standard input.
  size_t sent = 0;
  // A failure's first line of output (standard output first, where the CLI
  // writes model errors), or what went wrong around it; bounded.
  std::string error;
  Failure failure = Failure::None;

  bool ok() const { return exit_code == 0; }
};

// Judges a run made with `time_limit` (for the text of a timeout) and the
// output limit OUTPUT_LIMIT.
Outcome judge(const Result<subprocess::CapturedOutput>& run, std::chrono::seconds time_limit);

// The kind of failure a line the CLI printed names.
Failure classify(std::string_view line);

// The first line of `text` that holds more than white space, trimmed, and cut
// to at most `limit` bytes at a character boundary (with "..." when cut).
std::string first_line(std::string_view text, size_t limit = ERROR_LINE_LIMIT);

// Where a REPLY to `message` goes: the sender named in its envelope; Self when
// it names none, or names the Psyche itself (a Psyche answering its own echo
// brief would start a turn for its own answer). A sender that is no perch id
// is refused, with the reason: the answer would create a perch that nobody
// reads, named after whatever the envelope held.
Result<std::string> reply_target(std::string_view message, std::string_view self_id, std::string_view psyche_id);

// What a session that holds a message already (the CLI kept it from a try
// whose model call failed, and sends it with the next prompt) is given in its
// place: a request for the answer to it, never the message a second time.
std::string answer_kept_prompt();

// What Self is told when a failure streak starts and when it ends.
std::string unavailable_notice(std::string_view error);
std::string recovered_notice();

// A message the CLI failed on too often is set aside: the REPLY its sender
// gets, and what Self is told (`sender` empty: none named). Each says what the
// CLI said the last time, and nothing it did not.
std::string set_aside_reply(std::string_view psyche_id, uint32_t tries, std::string_view error);
std::string set_aside_notice(std::string_view sender, uint32_t tries, std::string_view error,
                             std::string_view kept_in);
// A message the full queue could not take: the REPLY its sender gets, and
// what Self is told once while the queue stays full.
std::string queue_full_reply(std::string_view psyche_id, size_t most_messages, uint64_t most_mib);
std::string queue_full_notice(size_t most_messages, uint64_t most_mib, std::string_view kept_in);

// What Self is told, once while it lasts, when the model refuses even a
// session's start with none of the context: messages are set aside (each
// sender gets set_aside_reply) until a start is taken again.
std::string start_refused_notice(std::string_view error, std::string_view kept_in);

// The message (the line the Psyche's poll printed) is one of the notices
// above, by its text, whoever sent it: it gets no automatic notice back.
bool is_automatic_notice(std::string_view message);

}  // namespace vesk::wrapper::turn
