// A bare loopback TCP client for tests that play a sender by hand: connect,
// write raw bytes or a frame, and see how the listener ends the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/loopback.hpp"

namespace vesk::test {

// 0, or the errno of a failed connect. A listener that refuses a peer at once
// can reset the connection before a busy client's connect has returned: that
// connect then fails with ECONNRESET.
inline int try_connect_loopback(uint16_t port, fd::UniqueFd& conn) {
  conn = fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return 0;
}

inline fd::UniqueFd connect_loopback(uint16_t port) {
  fd::UniqueFd conn;
  if (try_connect_loopback(port, conn) != 0) throw std::runtime_error("connect to 127.0.0.1 failed");
  return conn;
}

inline std::string frame_bytes(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

inline bool send_bytes(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class PeerEnd { CleanClose, Reset, StillOpen };

// How the other side ended the connection within `timeout_ms`.
inline PeerEnd wait_peer_end(int fd, int timeout_ms) {
  const auto deadline = loopback::Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (loopback::wait_until(fd, POLLIN, deadline) <= 0) return PeerEnd::StillOpen;
    char buf[64];
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return PeerEnd::CleanClose;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return PeerEnd::Reset;
  }
}

// Drops the connection with a reset, as a sender that gave up does.
inline void reset_connection(fd::UniqueFd& conn) { loopback::close_with_reset(conn); }

}  // namespace vesk::test
