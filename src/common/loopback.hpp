// Loopback TCP as the message road uses it, in one place: a listening socket
// on 127.0.0.1, a connection made within a deadline, the owner of the socket
// at the other end of a connection, a close that resets, and the one bounded
// wait on a descriptor. Both the sender and a perch's listener go through it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace vesk::loopback {

using Clock = std::chrono::steady_clock;

// What a signal does to a wait: a stop signal must end a listener's wait at
// once, while a sender's budget is a deadline that a signal does not shorten.
enum class OnSignal { KeepWaiting, EndWait };

// Waits until `fd` shows one of `events` (or an error or hang-up) or the
// deadline passes; a deadline already past still looks once. Gives the
// events poll() reported, 0 when time ran out (or a signal ended the wait),
// or -1 with errno set when the wait itself failed.
int wait_until(int fd, short events, Clock::time_point deadline, OnSignal on_signal = OnSignal::KeepWaiting);

// A socket listening on 127.0.0.1 at a port the kernel chose.
struct Listening {
  fd::UniqueFd socket;
  sockaddr_in address{};
};

// Errors are one line: "Failed to bind TCP listener: {}" or "Failed to get
// local address: {}".
Result<Listening> listen_on_loopback(int backlog);

// A connection to `address` made within the deadline, or none. The
// descriptor is left non-blocking.
std::optional<fd::UniqueFd> connect_within(const sockaddr* address, socklen_t len, Clock::time_point deadline);

// Makes the connection blocking, a send waiting no later than the deadline
// (at least a millisecond). False when the mode cannot be changed.
bool block_sends_until(int conn, Clock::time_point deadline);

// The uid owning the socket at the other end of the connection: the
// listener asks it of each sender, and a sender of the listener it reached,
// so that neither hands a message to another user. None when it cannot be
// established (not IPv4, the peer's socket already closed).
std::optional<uid_t> peer_owner(int conn);

// From now on every close of `conn` is a reset rather than a clean end of
// stream: a clean end is a sender's proof of delivery, and no other close,
// the kernel's at the death of the process included, may pass for one.
void reset_on_close(int conn);
// Closes at once with a reset.
void close_with_reset(fd::UniqueFd& conn);
// Closes with a clean end of stream, undoing reset_on_close.
void close_cleanly(fd::UniqueFd& conn);

// ---- building blocks of peer_owner, exposed for tests ----

// The uid owning the local TCP socket whose own address is `local` and whose
// peer is `remote`; none when the kernel knows no such socket, or only its
// time-wait remains after its program closed it (they keep no owner). Asked
// over netlink (one exact query); when that fails or finds nothing, the
// kernel's table is read once as well.
std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);
// The same lookup in the kernel's table alone (/proc/net/tcp), whose cost
// grows with every socket on the machine.
std::optional<uid_t> tcp_socket_owner_from_proc(const sockaddr_in& local, const sockaddr_in& remote);
// The same lookup in a given text of that table.
std::optional<uid_t> tcp_socket_owner_in(std::string_view table, const sockaddr_in& local,
                                         const sockaddr_in& remote);

// The netlink answer is synchronous in practice; the bound only guards
// against a kernel that never replies.
inline constexpr int SOCK_DIAG_REPLY_TIMEOUT_MS = 200;

// The same lookup as one exact sock_diag query over netlink. None when the
// kernel knows no such connection or only its time-wait; an Error when the
// question could not be asked or answered (netlink refused, no reply in
// time, an error other than "not found").
Result<std::optional<uid_t>> tcp_socket_uid(const sockaddr_in& local, const sockaddr_in& remote,
                                            int timeout_ms = SOCK_DIAG_REPLY_TIMEOUT_MS);

}  // namespace vesk::loopback
