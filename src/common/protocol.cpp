/*
 * Frames messages on a connected socket. write_frame builds the payload, sends its 4-byte
 * big-endian length and then the payload through send_all. read_frame reads both back through
 * recv_exact and splits off the sender line. split_payload is the one parser of that line, shared
 * by read_frame and stored_message. payload_size mirrors compose_payload's layout, so the two must
 * change together.
 */
#include "common/protocol.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/posix_error.hpp"
#include "common/utf8.hpp"

namespace vesk::protocol {
namespace {

Error io_error(int err) { return PosixError("", err); }

// Loops because send may write only part of the buffer, and EINTR retries from the same offset.
// MSG_NOSIGNAL turns a closed peer into an Io error instead of a SIGPIPE.
Status send_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer", ErrorKind::WriteZero);
    done += static_cast<size_t>(n);
  }
  return {};
}

// A zero return means the peer closed before len bytes came, reported as UnexpectedEof.
Status recv_exact(int fd, char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::recv(fd, data + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return Error("failed to fill whole buffer", ErrorKind::UnexpectedEof);
    done += static_cast<size_t>(n);
  }
  return {};
}

// "__REPLY_TO__:ab\nhi" gives {"ab", "hi"} and "hi" gives {"", "hi"}. A sender line with no LF
// makes the whole rest the sender, with an empty body.
Message split_payload(std::string_view text) {
  if (!text.starts_with(REPLY_TO_PREFIX)) return {{}, std::string(text)};
  const std::string_view rest = text.substr(REPLY_TO_PREFIX.size());
  const size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return {std::string(rest), {}};
  return {std::string(rest.substr(0, lf)), std::string(rest.substr(lf + 1))};
}

}  // namespace

Message stored_message(std::string from, std::string body) {
  // An empty stored sender may hide a sender line inside the body, so the body is split like a
  // received frame.
  if (from.empty()) return split_payload(body);
  return {std::move(from), std::move(body)};
}

std::string compose_payload(std::string_view reply_to, std::string_view body) {
  std::string out;
  out.reserve(payload_size(reply_to, body));
  if (!reply_to.empty()) out.append(REPLY_TO_PREFIX).append(reply_to).push_back('\n');
  out.append(body).push_back('\n');
  return out;
}

size_t payload_size(std::string_view reply_to, std::string_view body) {
  // For reply_to "ab" and body "hi", this is 13 + 2 + 1 = 16 bytes, plus 2 + 1 for the body,
  // giving 19.
  const size_t sender_line = reply_to.empty() ? 0 : REPLY_TO_PREFIX.size() + reply_to.size() + 1;
  return sender_line + body.size() + 1;
}

size_t max_body_size(std::string_view reply_to) {
  const size_t around = payload_size(reply_to, {});
  // Gives 0 instead of wrapping the unsigned subtraction when the sender line alone reaches
  // MAX_FRAME_LEN.
  return around < MAX_FRAME_LEN ? MAX_FRAME_LEN - around : 0;
}

Result<std::array<unsigned char, 4>> frame_header(size_t len) {
  if (static_cast<uint64_t>(len) > std::numeric_limits<uint32_t>::max()) {
    return Error(fmt::format("Message too large to frame: {} bytes", len), ErrorKind::InvalidData);
  }
  const auto n = static_cast<uint32_t>(len);
  // Most significant byte first, so length 300 (0x12C) gives 00 00 01 2C.
  return std::array<unsigned char, 4>{static_cast<unsigned char>(n >> 24),
                                      static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(n)};
}

Status write_frame(int fd, std::string_view reply_to, std::string_view body) {
  const std::string payload = compose_payload(reply_to, body);
  auto header = frame_header(payload.size());
  if (!header) return header.error();
  if (auto st = send_all(fd, reinterpret_cast<const char*>(header->data()), header->size()); !st) {
    return st;
  }
  // Sockets have no user-space buffer, so a complete send is the flush.
  return send_all(fd, payload.data(), payload.size());
}

Result<Message> read_frame(int fd) {
  unsigned char header[4] = {0, 0, 0, 0};
  if (auto st = recv_exact(fd, reinterpret_cast<char*>(header), sizeof header); !st) return st.error();
  const uint32_t len = (static_cast<uint32_t>(header[0]) << 24) |
                       (static_cast<uint32_t>(header[1]) << 16) |
                       (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
  // Checked before the payload buffer is allocated; on this error the payload bytes stay unread on
  // the socket.
  if (len > MAX_FRAME_LEN) {
    return Error(fmt::format("Message too large: {} bytes", len), ErrorKind::InvalidData);
  }
  std::string payload(len, '\0');
  if (auto st = recv_exact(fd, payload.data(), payload.size()); !st) return st.error();
  if (!utf8::is_valid(payload)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  }
  std::string_view text = payload;
  // Only the one LF that compose_payload always appends is dropped. A body that ended in LF keeps
  // its own.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return split_payload(text);
}

}  // namespace vesk::protocol
