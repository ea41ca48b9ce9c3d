// The kernel's socket table asked directly over netlink (sock_diag): one exact
// query for one TCP socket, instead of reading and scanning /proc/net/tcp,
// whose cost grows with every socket on the machine.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

#include "common/result.hpp"

namespace vesk::sock_diag {

// The answer is synchronous in practice; the bound only guards against a
// kernel that never replies.
inline constexpr int REPLY_TIMEOUT_MS = 200;

// The uid owning the IPv4 TCP socket whose own address is `local` and whose
// peer is `remote`. None when the kernel knows no such connection, or only its
// time-wait remains after its program closed it (they keep no owner); an Error
// when the question could not be asked or answered (netlink refused, no reply
// in time, an error other than "not found").
Result<std::optional<uid_t>> tcp_socket_uid(const sockaddr_in& local, const sockaddr_in& remote,
                                            int timeout_ms = REPLY_TIMEOUT_MS);

}  // namespace vesk::sock_diag
