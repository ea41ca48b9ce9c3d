#include "common/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace vesk::sock_diag {
namespace {

using Answer = Result<std::optional<uid_t>>;
using Clock = std::chrono::steady_clock;

// Each query has a socket of its own, so one sequence number tells our answer
// from anything else.
constexpr uint32_t QUERY_SEQ = 1;
// The kernel's timer mark of a time-wait entry: the remains of a socket closed
// by its program, which keep no owner and are reported as uid 0.
constexpr uint8_t TIME_WAIT_TIMER = 3;

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Error failure(std::string_view what, int err) {
  return Error(fmt::format("sock_diag: {}: {}", what, std::strerror(err)), ErrorKind::Io);
}

Query exact_query(const sockaddr_in& local, const sockaddr_in& remote) {
  Query q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the one socket with this 4-tuple
  q.header.nlmsg_seq = QUERY_SEQ;
  q.request.sdiag_family = AF_INET;
  q.request.sdiag_protocol = IPPROTO_TCP;
  q.request.idiag_states = ~0u;
  q.request.id.idiag_sport = local.sin_port;
  q.request.id.idiag_dport = remote.sin_port;
  q.request.id.idiag_src[0] = local.sin_addr.s_addr;
  q.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

// Connected to the kernel, so that no other process can put an answer in
// front of the kernel's.
Result<fd::UniqueFd> open_to_kernel() {
  fd::UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return failure("socket", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return failure("connect", errno);
  }
  return sock;
}

// The kernel's exact lookup also answers with a listening socket on the asked
// local port when the connection itself is gone; only the very connection counts.
bool is_asked_connection(const inet_diag_msg& m, const inet_diag_req_v2& asked) {
  return m.idiag_family == AF_INET && m.idiag_state != TCP_LISTEN && m.id.idiag_sport == asked.id.idiag_sport &&
         m.id.idiag_dport == asked.id.idiag_dport && m.id.idiag_src[0] == asked.id.idiag_src[0] &&
         m.id.idiag_dst[0] == asked.id.idiag_dst[0];
}

// The answer in one datagram, or none when it holds no message of our query.
std::optional<Answer> read_answer(const char* data, size_t size, const inet_diag_req_v2& asked) {
  while (size >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size) return Answer(Error("sock_diag: malformed reply", ErrorKind::InvalidData));
    const char* body = data + NLMSG_HDRLEN;
    const size_t body_size = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_seq == QUERY_SEQ) {
      if (h.nlmsg_type == NLMSG_ERROR && body_size >= sizeof(nlmsgerr)) {
        nlmsgerr e;
        std::memcpy(&e, body, sizeof e);
        if (e.error == -ENOENT) return Answer(std::optional<uid_t>());
        return Answer(failure("query", e.error < 0 ? -e.error : EPROTO));
      }
      if (h.nlmsg_type == NLMSG_DONE) return Answer(std::optional<uid_t>());
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && body_size >= sizeof(inet_diag_msg)) {
        inet_diag_msg m;
        std::memcpy(&m, body, sizeof m);
        if (!is_asked_connection(m, asked) || m.idiag_timer == TIME_WAIT_TIMER) {
          return Answer(std::optional<uid_t>());
        }
        return Answer(std::optional<uid_t>(static_cast<uid_t>(m.idiag_uid)));
      }
    }
    const size_t step = std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), size);
    data += step;
    size -= step;
  }
  return std::nullopt;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

Answer await_answer(int sock, const inet_diag_req_v2& asked, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failure("poll", errno);
    if (ready == 0) return Error("sock_diag: no answer in time", ErrorKind::Io);
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failure("recvmsg", errno);
    if ((msg.msg_flags & MSG_TRUNC) != 0) return Error("sock_diag: reply truncated", ErrorKind::InvalidData);
    if (from.nl_pid != 0) continue;  // only the kernel answers
    if (auto answer = read_answer(buf, static_cast<size_t>(n), asked)) return std::move(*answer);
  }
}

}  // namespace

Result<std::optional<uid_t>> tcp_socket_uid(const sockaddr_in& local, const sockaddr_in& remote, int timeout_ms) {
  auto sock = open_to_kernel();
  if (!sock) return sock.error();
  const Query q = exact_query(local, remote);
  ssize_t sent;
  do {
    sent = ::send(sock->get(), &q, sizeof q, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof q)) return failure("send", sent < 0 ? errno : EMSGSIZE);
  return await_answer(sock->get(), q.request, timeout_ms);
}

}  // namespace vesk::sock_diag
