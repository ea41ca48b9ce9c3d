#include "common/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/posix_error.hpp"

namespace vesk::loopback {
namespace {

int remaining_ms(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;  // checked first: a far past deadline would overflow the subtraction
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

void set_linger(int conn, int on) {
  const linger lg{on, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool read_endpoints(int conn, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t len = sizeof local;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  len = sizeof peer;
  return ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET;
}

std::string proc_hex_address(const sockaddr_in& a) {
  // The kernel prints the address word as stored (network order read as a
  // host integer) and the port in host order.
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

// ---- the netlink query ----

using Answer = Result<std::optional<uid_t>>;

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

Answer await_answer(int sock, const inet_diag_req_v2& asked, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const int ready = wait_until(sock, POLLIN, deadline);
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

int wait_until(int fd, short events, Clock::time_point deadline, OnSignal on_signal) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (on_signal == OnSignal::EndWait) return 0;
  }
}

Result<Listening> listen_on_loopback(int backlog) {
  Listening l;
  l.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.address.sin_family = AF_INET;
  l.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  l.address.sin_port = 0;
  if (!l.socket || ::bind(l.socket.get(), reinterpret_cast<const sockaddr*>(&l.address), sizeof l.address) != 0 ||
      ::listen(l.socket.get(), backlog) != 0) {
    return Error(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)), ErrorKind::Io);
  }
  socklen_t len = sizeof l.address;
  if (::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&l.address), &len) != 0) {
    return Error(fmt::format("Failed to get local address: {}", errno_text(errno)), ErrorKind::Io);
  }
  return l;
}

std::optional<fd::UniqueFd> connect_within(const sockaddr* address, socklen_t len, Clock::time_point deadline) {
  fd::UniqueFd conn(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn) return std::nullopt;
  if (::connect(conn.get(), address, len) != 0) {
    if (errno != EINPROGRESS || wait_until(conn.get(), POLLOUT, deadline) <= 0) return std::nullopt;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return std::nullopt;
  }
  return conn;
}

bool block_sends_until(int conn, Clock::time_point deadline) {
  const int flags = ::fcntl(conn, F_GETFL);
  if (flags < 0 || ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  const int ms = std::max(remaining_ms(deadline), 1);
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

std::optional<uid_t> peer_owner(int conn) {
  sockaddr_in local{}, peer{};
  if (!read_endpoints(conn, local, peer)) return std::nullopt;
  // Asked of the peer's socket: its own address is our peer, its peer is us.
  return tcp_socket_owner(peer, local);
}

void reset_on_close(int conn) { set_linger(conn, 1); }

void close_with_reset(fd::UniqueFd& conn) {
  reset_on_close(conn.get());
  conn.reset();
}

void close_cleanly(fd::UniqueFd& conn) {
  if (!conn) return;
  set_linger(conn.get(), 0);
  conn.reset();
}

std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  // "Not found" is asked again of the table too: it costs only in the rare case,
  // and the table remains the one answer where netlink is refused.
  if (auto asked = tcp_socket_uid(local, remote); asked && *asked) return **asked;
  return tcp_socket_owner_from_proc(local, remote);
}

std::optional<uid_t> tcp_socket_owner_from_proc(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream file("/proc/net/tcp");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return tcp_socket_owner_in(text.str(), local, remote);
}

std::optional<uid_t> tcp_socket_owner_in(std::string_view table, const sockaddr_in& local,
                                         const sockaddr_in& remote) {
  const std::string want_local = proc_hex_address(local);
  const std::string want_remote = proc_hex_address(remote);
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc != want_local || rem != want_remote) continue;
    // A time-wait entry (timer 03) is what remains of a closed socket: it keeps
    // no owner and shows uid 0, which must not pass for root.
    if (timer.starts_with("03:")) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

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

}  // namespace vesk::loopback
