#include "road/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json_file.hpp"
#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::listener {
namespace {

constexpr uint32_t DEFAULT_SLICE_MS = 500;
// A flood of connections must not keep a closing listener draining forever.
constexpr int MAX_BACKLOG_DRAIN = 4 * LISTEN_BACKLOG;

// A sender that gave up waiting has reset its end and spooled the message
// itself; taking the frame as well would deliver it twice.
bool sender_gave_up(int conn) {
  const int seen = loopback::wait_until(conn, POLLIN, loopback::Clock::now());
  return seen > 0 && (seen & (POLLERR | POLLHUP)) != 0;
}

// Only the perch's own user may put a message into it.
bool peer_is_owner(int conn, std::string_view perch_id, RefusalLog& log) {
  const std::optional<uid_t> owner = loopback::peer_owner(conn);
  if (owner && *owner == ::geteuid()) return true;
  if (!owner && sender_gave_up(conn)) return false;  // its socket is gone already: nobody to report
  log.refused(fmt::format("LISTENER-REFUSED: a connection to perch '{}' from {} was closed unread", perch_id,
                          owner ? fmt::format("uid {}", *owner) : std::string("an unknown user")));
  return false;
}

// Reads the one frame of an accepted connection, or none (refused peer,
// unreadable frame, abandoned by its sender). A connection whose frame was not
// taken is reset, so that a waiting sender falls back to the spool.
std::optional<Received> take_frame(fd::UniqueFd conn, std::string_view perch_id, RefusalLog& log) {
  // Every close but the acknowledgement is a reset: a sender then never
  // mistakes a lost frame for a delivered one.
  loopback::reset_on_close(conn.get());
  const timeval tv{CONNECTION_READ_TIMEOUT_MS / 1000, (CONNECTION_READ_TIMEOUT_MS % 1000) * 1000};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!peer_is_owner(conn.get(), perch_id, log)) return std::nullopt;
  auto message = protocol::read_frame(conn.get());
  if (!message || sender_gave_up(conn.get())) return std::nullopt;
  return Received(std::move(message).value(), std::move(conn));
}

// The end of one wait for a connection: the deadline, or one slice from now
// when that comes first.
loopback::Clock::time_point slice_end(std::optional<uint32_t> accept_timeout_ms,
                                      loopback::Clock::time_point deadline) {
  const std::chrono::milliseconds slice(accept_timeout_ms.value_or(DEFAULT_SLICE_MS));
  return std::min(deadline, loopback::Clock::now() + slice);
}

}  // namespace

Result<PerchListener> PerchListener::bind(std::string_view id, std::chrono::milliseconds accept_timeout) {
  PerchListener l;
  l.id_ = std::string(id);
  l.registry_dir_ = veskery::veskery_dir();
  l.info_path_ = veskery::info_file(id);
  const auto ms = std::clamp<int64_t>(accept_timeout.count(), 0, std::numeric_limits<uint32_t>::max());
  l.accept_timeout_ms_ = static_cast<uint32_t>(ms);

  auto listening = loopback::listen_on_loopback(LISTEN_BACKLOG);
  if (!listening) return listening.error();
  const sockaddr_in& addr = listening->address;
  const auto bound = registry::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (!bound) return Error("Failed to get local address: not an IPv4 address", ErrorKind::Io);
  l.port_ = ntohs(addr.sin_port);
  l.address_ = bound->to_string();
  if (auto st = registry::register_address(l.id_, *bound, l.registry_dir_); !st) {
    const char* hint = registry::is_damaged(st.error()) ? " (the registry is damaged: `vesk doctor --fix` sets it aside)" : "";
    return Error(fmt::format("Failed to register address: {}{}", st.error().message, hint), ErrorKind::Sqlite);
  }
  l.listener_ = std::move(listening->socket);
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

void Received::ack() { loopback::close_cleanly(conn_); }

bool Received::abandoned() const { return !conn_ || sender_gave_up(conn_.get()); }

std::optional<Received> PerchListener::recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
  if (!listener_) return std::nullopt;
  // A stop signal ends the wait at once: the caller's loop looks at it next.
  const int seen = loopback::wait_until(listener_.get(), POLLIN, slice_end(accept_timeout_ms_, deadline),
                                        loopback::OnSignal::EndWait);
  if (seen <= 0 || (seen & POLLIN) == 0) return std::nullopt;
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

void mark_info_busy(const fs::path& info_path) {
  auto info = types::read_info(info_path);
  if (!info) return;
  info->pid = types::PidValue::Text("BUSY");
  (void)types::write_info(info_path, *info);
}

bool mark_info_busy_if_named(std::string_view perch_id, uint32_t pid) {
  return veskery_perches::patch_record(perch_id, [&](json_file::Document& doc) {
    const auto named = doc.find("pid");
    if (named != doc.end() && named->is_number_integer() && *named == pid) *named = "BUSY";
  });
}

}  // namespace vesk::listener
