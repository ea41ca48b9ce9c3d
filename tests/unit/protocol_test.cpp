/*
 * Tests the framed message format over local socket pairs: a four-byte big-endian length, then a
 * payload of an optional sender line, the body and a final LF. compose_payload and payload_size
 * build and measure that payload, write_frame sends header and payload, and read_frame parses them
 * back into a Message. read_frame refuses lengths over MAX_FRAME_LEN before reading any payload.
 * Frames near the limit are larger than the socket buffer, so they are written from a second
 * thread while the reader drains them.
 */
#include "common/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.hpp"

namespace vesk::protocol {
namespace {

struct SocketPair {
  fd::UniqueFd reader;
  fd::UniqueFd writer;
  SocketPair() {
    int fds[2];
    // A failed socketpair throws, which gtest reports as a failure of the test. Both ends are
    // close-on-exec and owned by UniqueFd.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
  void send_raw(std::string_view bytes) const {
    // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE. A short send fails
    // the test.
    ASSERT_EQ(::send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

// Builds a raw big-endian header for hand-made frames, most significant byte first: 3 gives 00 00
// 00 03.
std::string header_bytes(uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

TEST(Protocol, ComposesPayloadsWithAndWithoutSender) {
  struct Case {
    std::string reply_to, body, payload;
  };
  const Case cases[] = {
      {"", "hi", "hi\n"},
      {"alice", "hi", "__REPLY_TO__:alice\nhi\n"},
      {"alice", "", "__REPLY_TO__:alice\n\n"},
      {"", "", "\n"},
      {"", "__REPLY_TO__:mallory\nx", "__REPLY_TO__:mallory\nx\n"},
      {"bob", "a\r\nb\r\n", "__REPLY_TO__:bob\na\r\nb\r\n\n"},
  };
  // The payload is the optional line __REPLY_TO__:sender and LF, then the body unchanged, then one
  // LF. A body that itself starts with a sender line is not escaped. payload_size must match: for
  // alice and hi that is 13+5+1+2+1 = 22.
  for (const auto& c : cases) {
    EXPECT_EQ(compose_payload(c.reply_to, c.body), c.payload) << c.body;
    EXPECT_EQ(payload_size(c.reply_to, c.body), c.payload.size()) << c.body;
  }
}

TEST(Protocol, WritesBigEndianHeaderThenPayload) {
  SocketPair sp;
  ASSERT_TRUE(write_frame(sp.writer.get(), "", "hi").ok());
  char buf[16];
  const ssize_t n = ::recv(sp.reader.get(), buf, sizeof buf, 0);
  ASSERT_EQ(n, 7);
  // Body hi becomes hi plus LF, 3 bytes, so the frame is 00 00 00 03 and then the payload, 7 bytes
  // in all.
  EXPECT_EQ(std::string(buf, 7), std::string("\x00\x00\x00\x03hi\n", 7));
}

TEST(Protocol, HeaderRefusesLengthsBeyond32Bits) {
  auto max = frame_header(UINT32_MAX);
  ASSERT_TRUE(max.ok());
  // UINT32_MAX is the largest length four bytes hold, so its first byte is 0xFF. One more cannot
  // be written and is InvalidData.
  EXPECT_EQ((*max)[0], 0xFF);
  auto over = frame_header(static_cast<size_t>(UINT32_MAX) + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidData);
}

TEST(Protocol, RoundTripsCrLfAndSenderLine) {
  SocketPair sp;
  ASSERT_TRUE(write_frame(sp.writer.get(), "alice", "line1\r\nline2\r\n").ok());
  auto got = read_frame(sp.reader.get());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (Message{"alice", "line1\r\nline2\r\n"}));
}

TEST(Protocol, ReadsExactlyMaxFrameLenInFull) {
  SocketPair sp;
  const std::string body(MAX_FRAME_LEN - 1, 'x');  // payload = body + LF = MAX_FRAME_LEN
  Status written;
  // The frame exceeds the socket buffer, so write_frame blocks on this thread until read_frame
  // drains it. The join comes only after the read.
  std::thread writer([&] { written = write_frame(sp.writer.get(), "", body); });
  auto got = read_frame(sp.reader.get());
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().message;
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->from, "");
  EXPECT_EQ(got->body.size(), MAX_FRAME_LEN - 1);
  EXPECT_EQ(got->body.back(), 'x');
}

// The largest body a frame carries from a sender is what the reader takes
// whole with its sender line; one byte more is past the reader's bound.
TEST(Protocol, TheLargestBodyForASenderIsTheLargestTheReaderTakes) {
  struct Case {
    std::string from;
    size_t largest;
  };
  // With MAX_FRAME_LEN at 16777216 and no sender, only the final LF is spent, leaving 16777215.
  // For bob, 13 bytes of prefix, 3 of name and 2 LFs cost 18, leaving 16777198. A 64-byte id costs
  // 79, leaving 16777137. One byte more makes a 16777217-byte payload.
  const Case cases[] = {
      {"", 16777215},                   // the final LF
      {"bob", 16777198},                // "__REPLY_TO__:bob" and two LFs
      {std::string(64, 'a'), 16777137},  // a perch id at its longest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(max_body_size(c.from), c.largest) << c.from;
    for (const size_t size : {c.largest, c.largest + 1}) {
      SocketPair sp;
      const std::string body(size, 'x');
      Status written;
      std::thread writer([&] { written = write_frame(sp.writer.get(), c.from, body); });
      auto got = read_frame(sp.reader.get());
      // Closing the reader makes a writer still blocked on the refused frame fail, so join
      // returns.
      sp.reader.reset();
      writer.join();
      if (size == c.largest) {
        ASSERT_TRUE(got.ok()) << c.from << ": " << got.error().message;
        EXPECT_EQ(*got, (Message{c.from, body})) << c.from;
      } else {
        ASSERT_FALSE(got.ok()) << c.from;
        EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes") << c.from;
      }
    }
  }
}

TEST(Protocol, RefusesOversizedFrameWithoutReadingPayload) {
  SocketPair sp;
  sp.send_raw(header_bytes(MAX_FRAME_LEN + 1) + "tail");
  auto got = read_frame(sp.reader.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
  char buf[8];
  // The header claims one byte over the limit, and read_frame must refuse it from the header
  // alone. The four trailing bytes therefore stay queued, and a non-blocking recv returns exactly
  // tail.
  ASSERT_EQ(::recv(sp.reader.get(), buf, sizeof buf, MSG_DONTWAIT), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
}

TEST(Protocol, ReadFailures) {
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the writer closes
    bool ok;
    ErrorKind kind;
    std::string payload;
  };
  // A zero-length frame is a valid empty body, and kind is unused for the succeeding case. Fewer
  // than four header bytes, a short payload or no bytes at all give UnexpectedEof. A payload that
  // is not UTF-8 gives InvalidData.
  const Case cases[] = {
      {"empty frame", header_bytes(0), true, ErrorKind::Other, ""},
      {"closed after 2 header bytes", std::string("\x00\x00", 2), false, ErrorKind::UnexpectedEof, ""},
      {"closed mid-payload", header_bytes(10) + "abc", false, ErrorKind::UnexpectedEof, ""},
      {"closed before anything", "", false, ErrorKind::UnexpectedEof, ""},
      {"invalid utf-8", header_bytes(3) + "a\xFF\n", false, ErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    if (!c.bytes.empty()) sp.send_raw(c.bytes);
    // Closing the writer lets read_frame meet end of file instead of waiting for bytes that never
    // come.
    sp.writer.reset();
    auto got = read_frame(sp.reader.get());
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->body, c.payload) << c.name;
    } else {
      EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
    }
  }
}

TEST(Protocol, WriteToClosedPeerIsAnIoErrorNotASignal) {
  SocketPair sp;
  // With the reader closed the send fails. The test passes only if that comes back as an Io error
  // with no SIGPIPE ending the process.
  sp.reader.reset();
  auto st = write_frame(sp.writer.get(), "alice", "hello");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace vesk::protocol
