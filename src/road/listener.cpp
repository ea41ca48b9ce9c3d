#include "road/listener.hpp"

#include "common/posix_error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/protocol.hpp"
#include "common/sock_diag.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"

namespace vesk::listener {
namespace {

constexpr uint32_t DEFAULT_SLICE_MS = 500;
// A flood of connections must not keep a closing listener draining forever.
constexpr int MAX_BACKLOG_DRAIN = 4 * LISTEN_BACKLOG;


std::string proc_hex_address(const sockaddr_in& a) {
  // The kernel prints the address word as stored (network order read as a
  // host integer) and the port in host order.
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

bool read_endpoints(int conn, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t len = sizeof local;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  len = sizeof peer;
  return ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET;
}

// A sender that gave up waiting has reset its end and spooled the message
// itself; taking the frame as well would deliver it twice.
bool sender_gave_up(int conn) {
  pollfd p{conn, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Only the perch's own user may put a message into it.
bool peer_is_owner(int conn, std::string_view perch_id, RefusalLog& log) {
  sockaddr_in local{}, peer{};
  std::optional<uid_t> owner;
  if (read_endpoints(conn, local, peer)) owner = tcp_socket_owner(peer, local);
  if (owner && *owner == ::geteuid()) return true;
  if (!owner && sender_gave_up(conn)) return false;  // its socket is gone already: nobody to report
  log.refused(fmt::format("LISTENER-REFUSED: a connection to perch '{}' from {} was closed unread", perch_id,
                          owner ? fmt::format("uid {}", *owner) : std::string("an unknown user")));
  return false;
}

// Every close but the acknowledgement is a reset, the kernel's close at the
// death of this process included: a sender then never mistakes a lost frame
// for a delivered one.
void reset_on_close(int conn) {
  const linger lg{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Reads the one frame of an accepted connection, or none (refused peer,
// unreadable frame, abandoned by its sender). A connection whose frame was not
// taken is reset, so that a waiting sender falls back to the spool.
std::optional<Received> take_frame(fd::UniqueFd conn, std::string_view perch_id, RefusalLog& log) {
  reset_on_close(conn.get());
  const timeval tv{CONNECTION_READ_TIMEOUT_MS / 1000, (CONNECTION_READ_TIMEOUT_MS % 1000) * 1000};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!peer_is_owner(conn.get(), perch_id, log)) return std::nullopt;
  auto message = protocol::read_frame(conn.get());
  if (!message || sender_gave_up(conn.get())) return std::nullopt;
  return Received(std::move(message).value(), std::move(conn));
}

int32_t slice_ms(std::optional<uint32_t> accept_timeout_ms, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int64_t limit = accept_timeout_ms.value_or(DEFAULT_SLICE_MS);
  const auto now = steady_clock::now();
  const int64_t remaining = deadline > now ? duration_cast<milliseconds>(deadline - now).count() : 0;
  const int64_t wait = std::min({remaining, limit, int64_t{std::numeric_limits<int32_t>::max()}});
  return static_cast<int32_t>(std::max<int64_t>(wait, 0));
}

}  // namespace

Result<PerchListener> PerchListener::bind(std::string_view id, std::chrono::milliseconds accept_timeout) {
  PerchListener l;
  l.id_ = std::string(id);
  l.registry_dir_ = veskery::veskery_dir();
  l.info_path_ = veskery::info_file(id);
  const auto ms = std::clamp<int64_t>(accept_timeout.count(), 0, std::numeric_limits<uint32_t>::max());
  l.accept_timeout_ms_ = static_cast<uint32_t>(ms);

  fd::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!sock || ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), LISTEN_BACKLOG) != 0) {
    return Error(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)), ErrorKind::Io);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error(fmt::format("Failed to get local address: {}", errno_text(errno)), ErrorKind::Io);
  }
  const auto bound = registry::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr), len);
  if (!bound) return Error("Failed to get local address: not an IPv4 address", ErrorKind::Io);
  l.port_ = ntohs(addr.sin_port);
  l.address_ = bound->to_string();
  if (auto st = registry::register_address(l.id_, *bound, l.registry_dir_); !st) {
    const char* hint = registry::is_damaged(st.error()) ? " (the registry is damaged: `vesk doctor --fix` sets it aside)" : "";
    return Error(fmt::format("Failed to register address: {}{}", st.error().message, hint), ErrorKind::Sqlite);
  }
  l.listener_ = std::move(sock);
  return l;
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      registry_dir_(std::move(other.registry_dir_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      listener_(std::move(other.listener_)),
      address_(std::move(other.address_)),
      port_(other.port_),
      disarmed_(other.disarmed_),
      refusals_(other.refusals_) {}

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    registry_dir_ = std::move(other.registry_dir_);
    info_path_ = std::move(other.info_path_);
    accept_timeout_ms_ = other.accept_timeout_ms_;
    listener_ = std::move(other.listener_);
    address_ = std::move(other.address_);
    port_ = other.port_;
    disarmed_ = other.disarmed_;
    refusals_ = other.refusals_;
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

void PerchListener::release() noexcept {
  if (!listener_) return;  // moved from, or already released
  try {
    if (!disarmed_) {
      // A newer poll for the same id may have registered meanwhile; its row stays.
      (void)registry::unregister_if_owned(id_, address_, static_cast<uint32_t>(::getpid()), registry_dir_);
      mark_info_busy(info_path_);
    }
    spool_backlog();
  } catch (...) {
    // Release never fails visibly; a waiting sender that was not served is reset
    // by the close below and spools its message itself.
  }
  listener_.reset();
}

void PerchListener::spool_backlog() noexcept {
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  // Connections left when time runs out are reset by the close, and their
  // senders spool the messages themselves.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECTION_READ_TIMEOUT_MS);
  for (int i = 0; i < MAX_BACKLOG_DRAIN && std::chrono::steady_clock::now() < give_up; ++i) {
    fd::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nobody else is waiting
    }
    auto received = take_frame(std::move(conn), id_, refusals_);
    if (!received) continue;
    try {
      const auto& msg = received->message;
      if (spool::spool_message(id_, msg.from, msg.body, registry_dir_)) received->ack();
    } catch (...) {
      // not acknowledged: the sender spools it itself
    }
  }
}

void RefusalLog::refused(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_line_) {
    ++unreported_;
    return;
  }
  std::string text = line;
  if (unreported_ > 0) text += fmt::format(" ({} more refused since the last report)", unreported_);
  std::fprintf(stderr, "%s\n", text.c_str());
  unreported_ = 0;
  next_line_ = now + INTERVAL;
}

void Received::ack() {
  if (!conn_) return;
  const linger lg{0, 0};
  ::setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  conn_.reset();
}

bool Received::abandoned() const { return !conn_ || sender_gave_up(conn_.get()); }

std::optional<Received> PerchListener::recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
  if (!listener_ || !poll_readable(listener_.get(), slice_ms(accept_timeout_ms_, deadline))) return std::nullopt;
  return accept_one();
}

std::optional<Received> PerchListener::accept_one() {
  if (!listener_) return std::nullopt;
  fd::UniqueFd conn;
  do {
    conn.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  } while (!conn && errno == EINTR);
  if (!conn) return std::nullopt;
  return take_frame(std::move(conn), id_, refusals_);
}

bool poll_readable(int fd, int32_t timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  return n > 0 && (p.revents & POLLIN) != 0;
}

void mark_info_busy(const fs::path& info_path) {
  auto info = types::read_info(info_path);
  if (!info) return;
  info->pid = types::PidValue::Text("BUSY");
  (void)veskery::atomic_write_string(info_path, info->to_json_text());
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

std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  // "Not found" is asked again of the table too: it costs only in the rare case,
  // and the table remains the one answer where netlink is refused.
  if (auto asked = sock_diag::tcp_socket_uid(local, remote); asked && *asked) return **asked;
  return tcp_socket_owner_from_proc(local, remote);
}

std::optional<uid_t> tcp_socket_owner_from_proc(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream file("/proc/net/tcp");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return tcp_socket_owner_in(text.str(), local, remote);
}

}  // namespace vesk::listener
