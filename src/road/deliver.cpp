#include "road/deliver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fd.hpp"
#include "common/loopback.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/registry.hpp"
#include "road/spool.hpp"

namespace vesk::deliver {
namespace {

using Clock = loopback::Clock;
namespace fs = std::filesystem;

// The listener checks who connects; the sender checks who listens. A registry
// row can outlive its listener, and the port may since belong to another
// user's program: only a listening socket of this user gets the frame.
bool listener_is_ours(int conn) {
  const auto owner = loopback::peer_owner(conn);
  return owner && *owner == ::geteuid();
}

// Writes the frame, then waits for the listener to close the connection: it
// closes only after taking the frame, so a clean end of stream is the proof of
// delivery. Anything else within the budget counts as not delivered.
bool hand_over(fd::UniqueFd& conn, std::string_view from, std::string_view body, Clock::time_point deadline) {
  if (!loopback::block_sends_until(conn.get(), deadline)) return false;
  if (!protocol::write_frame(conn.get(), from, body)) return false;
  char sink[256];
  while (loopback::wait_until(conn.get(), POLLIN, deadline) > 0) {
    const ssize_t n = ::recv(conn.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return false;
}

}  // namespace

bool listener_answers(std::string_view address_text, std::chrono::milliseconds budget) {
  const auto address = registry::parse_socket_address(address_text);
  if (!address || !registry::is_loopback(*address)) return false;
  auto conn = loopback::connect_within(address->data(), address->size(), Clock::now() + budget);
  if (!conn) return false;
  // Reset at once, so that a listener drops the probe unread.
  loopback::close_with_reset(*conn);
  return true;
}

namespace {

// Tries the registered listener; true when it took the frame.
bool try_tcp(std::string_view target, std::string_view from, std::string_view body, const fs::path& dir) {
  const auto row = registry::lookup_registration(target, dir);
  if (!row) return false;
  const auto address = registry::parse_socket_address(row->address);
  if (!address || !registry::is_loopback(*address)) return false;
  // A dead listener's port may since belong to another perch: never connect to
  // it, and clear its row (only while the row is still that listener's). A pid
  // outside 1..INT32_MAX is held only by a damaged or forged row: no listener.
  const auto forget_if_dead = [&] {
    if (row->pid && process::is_process_alive(*row->pid)) return false;
    (void)(row->pid ? registry::unregister_if_owned(target, row->address, *row->pid, dir)
                    : registry::unregister_if_damaged(target, row->address, dir));
    return true;
  };
  if (forget_if_dead()) return false;
  const auto deadline = Clock::now() + TCP_BUDGET;
  auto conn = loopback::connect_within(address->data(), address->size(), deadline);
  if (!conn) {
    forget_if_dead();
    return false;
  }
  if (listener_is_ours(conn->get()) && hand_over(*conn, from, body, deadline)) return true;
  // Given up with a reset, so that a listener that has not read the frame yet
  // never takes it: the message goes to the spool instead.
  loopback::close_with_reset(*conn);
  return false;
}

}  // namespace

bool frame_is_readable(std::string_view from, std::string_view body) {
  // The payload's other bytes are ASCII: it is UTF-8 exactly when both parts are.
  return protocol::payload_size(from, body) <= protocol::MAX_FRAME_LEN && utf8::is_valid(from) &&
         utf8::is_valid(body);
}

DeliveryOutcome deliver_via_tcp_or_spool(std::string_view target, std::string_view from,
                                         std::string_view body) {
  const fs::path dir = veskery::veskery_dir();
  if (frame_is_readable(from, body) && try_tcp(target, from, body, dir)) {
    return {DeliveryOutcome::Route::Tcp, Error()};
  }
  auto st = spool::spool_message(target, from, body, dir);
  if (!st) return {DeliveryOutcome::Route::Failed, st.error()};
  return {DeliveryOutcome::Route::Spooled, Error()};
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  (void)deliver_via_tcp_or_spool(target, from, body);
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
  deliver_body(target, "", body);
}

}  // namespace vesk::deliver
