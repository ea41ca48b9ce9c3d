// The agent registry: `.registry` in the veskery directory maps a perch id to
// the loopback address of the listener serving it, with the listening
// process's id and the registration time. Every operation opens its own
// connection and closes it before it returns.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace vesk::registry {

namespace fs = std::filesystem;

// An IPv4 or IPv6 socket address. Its text form is "127.0.0.1:50000" or
// "[::1]:50000" (a non-zero IPv6 scope shows as "[fe80::1%2]:50000").
class SocketAddress {
 public:
  // Copies an AF_INET or AF_INET6 address; anything else gives none.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, socklen_t len);

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// Parses the text form above; none for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// True for 127.0.0.0/8 and ::1.
bool is_loopback(const SocketAddress& address);

// One row as the `doctor` command sees it. `pid` is none when the stored value
// is not an integer in 1..INT32_MAX.
struct RegistryRow {
  std::string id;
  std::string address;
  std::optional<uint32_t> pid;
  std::string started;
};

// Opens (creating when missing) `<dir>/.registry`; `dir` must exist.
Result<sqlite::Connection> open(const fs::path& dir);

// Registers the id with the address, this process's id and the current time,
// replacing any earlier row of that id.
Status register_address(std::string_view id, const SocketAddress& address, const fs::path& dir);

// Lookups never fail: a missing row, a broken database and a value of another
// type or range all read as none. Pids are only ever 1..INT32_MAX, so a stored
// 0 or negative value can never reach a signal call as a process group.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir);
std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& dir);

// Both of a listener's values from one connection, for the sender's hot path.
struct Registration {
  std::string address;
  std::optional<uint32_t> pid;
};
std::optional<Registration> lookup_registration(std::string_view id, const fs::path& dir);

// Deletes the id's row; no row is no error.
Status unregister(std::string_view id, const fs::path& dir);
// Deletes the id's row only while it still holds this address and pid, so a
// listener's release cannot remove a newer listener's registration. The value
// tells whether a row was deleted.
Result<bool> unregister_if_owned(std::string_view id, std::string_view address_text, uint32_t pid,
                                 const fs::path& dir);

// Deletes the id's row only while it still holds this address and a pid
// outside 1..INT32_MAX (a damaged row), so a listener that registered since
// is never removed. The value tells whether a row was deleted.
Result<bool> unregister_if_damaged(std::string_view id, std::string_view address_text, const fs::path& dir);

// True for SQLite's "not a database" and "malformed" errors: a registry that
// fails so is damaged for good, and only setting it aside helps.
bool is_damaged(const Error& error);
// Moves a damaged registry (and its -wal and -shm companions) aside as
// `.registry.corrupt-<epoch>` and creates a new, empty one; its rows are
// transient, and listeners register again when they next start. The value is
// the path the old file now has.
Result<fs::path> set_aside_damaged(const fs::path& dir);

// Every row, ordered by id. A row whose id is not text is left out.
Result<std::vector<RegistryRow>> list_rows(const fs::path& dir);

}  // namespace vesk::registry
