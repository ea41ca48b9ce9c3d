// The wire format between a sender and a perch's listener: one frame per
// connection, a 4-byte big-endian payload length and then the UTF-8 payload.
// The payload is "__REPLY_TO__:{sender}\n{body}\n", or "{body}\n" without a
// sender; bodies travel byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::protocol {

inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
// Largest payload a reader accepts (exactly this length is still read); it
// bounds what one connection can make a listener allocate.
inline constexpr uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

std::string compose_payload(std::string_view reply_to, std::string_view body);
// The length of that payload, without building it.
size_t payload_size(std::string_view reply_to, std::string_view body);
// The largest body one frame carries with that sender line: MAX_FRAME_LEN
// less the sender line and the final LF.
size_t max_body_size(std::string_view reply_to);

// One message as the system carries it: the sender's perch id (empty for an
// anonymous message) and the body, byte for byte.
struct Message {
  std::string from;
  std::string body;
  bool operator==(const Message&) const = default;
};

// The message a stored (sender, body) pair stands for. A frame cannot tell an
// anonymous body that begins with a "__REPLY_TO__:" line from a sent sender
// line, so such a body reads as that sender's message; the spool reads it the
// same way, and a message renders alike whichever road it took.
Message stored_message(std::string from, std::string body);

// The 4 header bytes for a payload of `len` bytes; a length that does not fit
// 32 bits is an InvalidData error.
Result<std::array<unsigned char, 4>> frame_header(size_t len);

// Writes one frame on a connected socket (MSG_NOSIGNAL, retrying partial and
// interrupted writes). Errors: InvalidData (payload of 4 GiB or more),
// WriteZero, Io. Neither function closes the descriptor.
Status write_frame(int fd, std::string_view reply_to, std::string_view body);

// Reads one frame and returns its message: the sender from a "__REPLY_TO__:"
// first line (empty without one), the body without the LF that closes every
// payload. Errors: UnexpectedEof (peer closed early), InvalidData ("Message
// too large: {} bytes" before any payload byte is read, or not UTF-8), Io.
Result<Message> read_frame(int fd);

}  // namespace vesk::protocol
