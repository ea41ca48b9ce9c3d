// The message commands that send: `send` (alias `deliver`), `ring` (alias
// `ask`) and the deprecated `reply`. Bodies come from standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::send {

// The body as `send` takes it from standard input: one final line end (LF or
// CRLF), which `echo` and here-documents add, is not part of the message.
std::string body_from_input(std::string input);

// Refusals of a message before anything is sent: the target keeps the perch-id
// rule; a sender, when given, keeps it too (and so holds no line break); the
// body is valid UTF-8, not empty, and fits one frame with its sender line.
// The error text is one line starting with "SEND-INVALID: ".
Status check_message(std::string_view target, std::string_view sender, std::string_view body);

// Reads all of a descriptor, refusing more than `limit` bytes.
Result<std::string> read_input(int fd, size_t limit);

// The values of `send TARGET [FROM] [--reply-to] [--deferred]`.
struct SendArgs {
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
};

// The values of `ring TARGET [FROM]`.
struct RingArgs {
  std::string target;
  std::optional<std::string> from;
};

// The values of `reply SENDER [MY_ID]`.
struct ReplyArgs {
  std::string sender;
  std::optional<std::string> my_id;
};

// `vesk send`. 0 once the message is over TCP or in the spool; 1 with one line
// on standard error on refusal or failure. `reply_to`, the sender the target
// sees, wins over `from`; `deferred` spools without a TCP wake.
int run_send_with(const SendArgs& args, int stdin_fd = 0);

// `vesk ring TARGET FROM`: sends from FROM, then waits on FROM's perch for one
// message (a one-shot poll of FROM) and prints it.
int run_ring_with(std::string_view target, const std::optional<std::string>& from, int stdin_fd = 0);

// The deprecated `vesk reply SENDER [MY_ID]`: `send SENDER --reply-to MY_ID`,
// with a line on standard error naming its successor.
int run_reply_with(std::string_view sender, const std::optional<std::string>& my_id, int stdin_fd = 0);

// The command handlers.
int run_send(const SendArgs& args);
int run_ring(const RingArgs& args);
int run_reply(const ReplyArgs& args);

}  // namespace vesk::send
