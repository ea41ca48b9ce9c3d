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

// The sender and body of a message text: a frame payload whose closing LF the
// caller has removed, or a drained spool text. Without the "__REPLY_TO__:"
// line the sender is empty; a sender line without LF leaves the body empty.
struct PayloadParts {
  std::string_view from;
  std::string_view body;
};
PayloadParts split_payload(std::string_view text);
// A frame payload without the one LF that closes every composed payload.
std::string_view strip_frame_lf(std::string_view payload);

// The 4 header bytes for a payload of `len` bytes; a length that does not fit
// 32 bits is an InvalidData error.
Result<std::array<unsigned char, 4>> frame_header(size_t len);

// Writes one frame on a connected socket (MSG_NOSIGNAL, retrying partial and
// interrupted writes). Errors: InvalidData (payload of 4 GiB or more),
// WriteZero, Io. Neither function closes the descriptor.
Status write_frame(int fd, std::string_view reply_to, std::string_view body);

// Reads one frame and returns its payload unchanged (sender line and final LF
// included). Errors: UnexpectedEof (peer closed early), InvalidData ("Message
// too large: {} bytes" before any payload byte is read, or not UTF-8), Io.
Result<std::string> read_frame(int fd);

}  // namespace vesk::protocol
