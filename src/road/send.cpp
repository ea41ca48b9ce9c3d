#include "road/send.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/deliver.hpp"
#include "road/handoff.hpp"
#include "road/poll.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"

namespace vesk::send {
namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Ids are quoted in error lines as readable, single-line text.
std::string shown(std::string_view id) {
  std::string text = utf8::lossy(id);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Checks, reads the body and sends; the shared core of send, ring and reply.
int send_from_stdin(std::string_view target, std::string_view sender, bool deferred, int stdin_fd) {
  // A terminal gives no sign that the tool is waiting for the body.
  if (::isatty(stdin_fd) == 1) say("Reading the message from the terminal: end the message with Ctrl-D.");
  // Room for one more byte than a frame can carry tells "too large" apart.
  auto input = read_input(stdin_fd, protocol::MAX_FRAME_LEN + 2);
  if (!input) {
    say(input.error().message);
    return 1;
  }
  std::string body = body_from_input(std::move(*input));
  if (auto ok = check_message(target, sender, body); !ok) {
    say(ok.error().message);
    return 1;
  }
  if (deferred) {
    auto spooled = spool::spool_message_deferred(target, sender, body, veskery::veskery_dir());
    if (!spooled) {
      say(fmt::format("SEND-FAILED: could not spool the message for {}: {}", target,
                      spooled.error().message));
      return 1;
    }
    return 0;
  }
  auto outcome = deliver::deliver_via_tcp_or_spool(target, sender, body);
  if (!outcome.delivered()) {
    say(fmt::format("SEND-FAILED: could not deliver to {}: {}", target, outcome.error.message));
    return 1;
  }
  return 0;
}

}  // namespace

std::string body_from_input(std::string input) {
  if (!input.empty() && input.back() == '\n') {
    input.pop_back();
    if (!input.empty() && input.back() == '\r') input.pop_back();
  }
  return input;
}

Status check_message(std::string_view target, std::string_view sender, std::string_view body) {
  if (!veskery::is_perch_id(target)) {
    return Error(fmt::format("SEND-INVALID: invalid target '{}': a perch id is one path component "
                             "(not empty, not . or .., no '/', '\\' or ':') of valid UTF-8, not starting with '-'",
                             shown(target)));
  }
  if (!sender.empty() && (sender.find_first_of("\r\n") != std::string_view::npos ||
                          !veskery::is_perch_id(sender))) {
    return Error(fmt::format("SEND-INVALID: invalid sender '{}': a perch id is one path component "
                             "without line breaks",
                             shown(sender)));
  }
  if (body.empty()) return Error("SEND-INVALID: empty message body (pipe the message on stdin)");
  if (!utf8::is_valid(body)) return Error("SEND-INVALID: the message body is not valid UTF-8");
  // The frame carries the sender line and a final line end besides the body:
  // the error names the largest body that fits beside them.
  if (const size_t largest = protocol::max_body_size(sender); body.size() > largest) {
    return Error(fmt::format("SEND-INVALID: message too large ({} bytes; the largest body that fits one frame{} is {} "
                             "bytes)",
                             body.size(), sender.empty() ? "" : " with its sender line", largest));
  }
  return {};
}

Result<std::string> read_input(int fd, size_t limit) {
  auto data = fd::read_all(fd, limit);
  if (data) return data;
  if (data.error().kind == ErrorKind::InvalidData) {
    return Error(fmt::format("SEND-INVALID: message too large (more than {} bytes)", protocol::MAX_FRAME_LEN));
  }
  return Error(fmt::format("SEND-FAILED: could not read stdin: {}", data.error().message));
}

int run_send_with(const SendArgs& args, int stdin_fd) {
  const std::string sender = args.reply_to ? *args.reply_to : args.from.value_or("");
  return send_from_stdin(args.target, sender, args.deferred, stdin_fd);
}

int run_ring_with(std::string_view target, const std::optional<std::string>& from, int stdin_fd) {
  if (!from || from->empty()) {
    say("RING-INVALID: ring needs FROM, the perch on which the reply comes back (vesk ring TARGET FROM)");
    return 1;
  }
  if (!veskery::is_perch_id(*from)) {
    say(fmt::format("RING-INVALID: invalid perch id '{}'", shown(*from)));
    return 1;
  }
  if (int sent = send_from_stdin(target, *from, /*deferred=*/false, stdin_fd); sent != 0) return sent;

  // A poll already listening on FROM (the agent's own stream) receives the
  // reply; a second poll for the same perch would take its registration.
  const auto base = veskery::veskery_dir();
  if (auto pid = registry::lookup_pid(*from, base);
      pid && *pid != static_cast<uint32_t>(::getpid()) && process::is_process_alive(*pid)) {
    say(fmt::format("RING: {} already has a listening poll (pid {}); the reply arrives there", *from, *pid));
    return 0;
  }
  // The poll writes to our standard output: it must not outlive us, even when
  // we are killed outright.
  const auto* stop = poll::install_stop_signal_handlers();
  auto status = handoff::spawn_and_wait_inherit_stdio(
      subprocess::kSelfExeLink, {subprocess::kSelfExeLink, "poll", *from, "listen", "--once"}, {}, stop,
      /*end_with_parent=*/true);
  if (!status) {
    say(fmt::format("RING-FAILED: could not wait for the reply: {}", status.error().message));
    return 1;
  }
  return *status;
}

int run_reply_with(std::string_view sender, const std::optional<std::string>& my_id, int stdin_fd) {
  say("DEPRECATED: `vesk reply SENDER MY_ID` is replaced by `vesk send --reply-to MY_ID SENDER`");
  return send_from_stdin(sender, my_id.value_or(""), /*deferred=*/false, stdin_fd);
}

int run_send(const SendArgs& args) {
  return run_send_with(args);
}

int run_ring(const RingArgs& args) { return run_ring_with(args.target, args.from); }

int run_reply(const ReplyArgs& args) { return run_reply_with(args.sender, args.my_id); }

}  // namespace vesk::send
