/*
 * Keeps the agent registry in one SQLite table keyed by id, and converts socket addresses between
 * sockaddr form and text. Every query function calls open, prepares one fixed statement, binds the
 * id as ?1 and steps it, and the connection ends with the function. Lookups fold every failure
 * into none through lookup, while writes and deletes return the error. Addresses are stored as the
 * text to_string writes and are read back through parse_socket_address. When is_damaged recognises
 * an error, set_aside_damaged renames the file and its companions and opens a fresh, empty
 * registry.
 */
#include "road/registry.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"

namespace vesk::registry {
namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
// Stored as the file's user_version once CREATE_TABLE has run: a change to
// the schema needs a higher number.
constexpr int SCHEMA_VERSION = 1;
// With id as primary key, OR REPLACE makes a second registration of an id overwrite the first
// rather than fail.
constexpr std::string_view INSERT =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_REGISTRATION = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view DELETE = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_OWNED = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
// The typeof test makes a pid stored as text or real count as damaged too, e.g. '42' stored as
// text; a row holding the integer 42 is left alone.
constexpr std::string_view DELETE_DAMAGED =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND "
    "NOT (typeof(pid) = 'integer' AND pid BETWEEN 1 AND 2147483647)";
constexpr std::string_view SELECT_ROWS = "SELECT id, address, pid, started FROM agents ORDER BY id";

// Five digits at most and no sign: "65536" fits the length but fails the range test, "+80" and "
// 80" fail from_chars, and trailing bytes fail the end test.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<SocketAddress> parse_v4(std::string_view host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton needs a terminated string, hence the copy; for IPv4 it takes only the dotted
  // four-part decimal form.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::optional<SocketAddress> parse_v6(std::string_view host, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // A scope must be decimal after '%': "fe80::1%2" gives scope 2 and host "fe80::1", while
  // "fe80::1%" or a name such as "fe80::1%eth0" gives none.
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    const std::string_view scope = host.substr(pct + 1);
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
    if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) return std::nullopt;
    sa.sin6_scope_id = id;
    host = host.substr(0, pct);
  }
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &sa.sin6_addr) != 1) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Runs a one-row query for the id and hands the statement to `read`.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const fs::path& dir, std::string_view sql, Read read) {
  auto conn = open(dir);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(sql);
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  // No row and a failed step both read as none; only the first row is read.
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  SocketAddress out;
  // The length must cover the family's whole struct; only that many bytes are copied, and the rest
  // of storage stays zeroed.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    out.len_ = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    out.len_ = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::memcpy(&out.storage_, addr, out.len_);
  return out;
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, port());
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage_);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
  // A zero scope is left out, so the text parses back to the same address through
  // parse_socket_address.
  if (sa->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", host, sa->sin6_scope_id, port());
  return fmt::format("[{}]:{}", host, port());
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon splits off the port, so IPv6 colons stay in the host: "[::1]:50000" gives host
  // "[::1]" and port 50000, while "::1:50000" is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return parse_v6(host.substr(1, host.size() - 2), *port);
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  return parse_v4(host, *port);
}

bool is_loopback(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(address.data());
    return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(address.data());
  return IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
}

// Each row names a process that listens now. After a crash of the machine
// every row names a process that is gone, whether or not the last commits
// reached the disk, so commits need not wait for it: the registration at each
// poll's start and end costs no fsync. The log still keeps the file whole.
Result<sqlite::Connection> open(const fs::path& dir) {
  auto conn = sqlite::Connection::open_wal(veskery::registry_file_in(dir), SCHEMA_VERSION,
                                          [](sqlite::Connection& db) { return db.exec(CREATE_TABLE); });
  if (conn) (void)conn->exec("PRAGMA synchronous=NORMAL");
  return conn;
}

Status register_address(std::string_view id, const SocketAddress& address, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return conn.error();
  const std::string started = time::format_timestamp();
  const std::string text = address.to_string();
  auto stmt = conn->prepare(INSERT);
  if (!stmt) return stmt.error();
  // The list runs all four binds before the loop checks them; the first failed one is returned.
  for (auto st : {stmt->bind(1, id), stmt->bind(2, text), stmt->bind(3, int64_t{::getpid()}), stmt->bind(4, started)}) {
    if (!st) return st;
  }
  if (auto done = stmt->step(); !done) return done.error();
  return {};
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir) {
  return lookup<std::string>(id, dir, SELECT_ADDRESS, [](const sqlite::Statement& stmt) -> std::optional<std::string> {
    auto text = stmt.column_text(0);
    if (!text) return std::nullopt;
    return std::move(*text);
  });
}

std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& dir) {
  return lookup<uint32_t>(id, dir, SELECT_PID, [](const sqlite::Statement& stmt) -> std::optional<uint32_t> {
    auto value = stmt.column_int64(0);
    if (!value) return std::nullopt;
    // A stored value outside the pid range reads as none, like a missing row.
    return process::pid_in_range(*value);
  });
}

std::optional<Registration> lookup_registration(std::string_view id, const fs::path& dir) {
  return lookup<Registration>(id, dir, SELECT_REGISTRATION,
                              [](const sqlite::Statement& stmt) -> std::optional<Registration> {
                                auto address = stmt.column_text(0);
                                if (!address) return std::nullopt;
                                auto pid = stmt.column_int64(1);
                                // The address must be text, but a bad pid still yields a
                                // registration whose pid is none.
                                return Registration{std::move(*address), pid ? process::pid_in_range(*pid) : std::nullopt};
                              });
}

Status unregister(std::string_view id, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(DELETE);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, id); !st) return st;
  if (auto done = stmt->step(); !done) return done.error();
  return {};
}

Result<bool> unregister_if_owned(std::string_view id, std::string_view address_text, uint32_t pid,
                                 const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(DELETE_OWNED);
  if (!stmt) return stmt.error();
  for (auto st : {stmt->bind(1, id), stmt->bind(2, address_text), stmt->bind(3, int64_t{pid})}) {
    if (!st) return st.error();
  }
  if (auto done = stmt->step(); !done) return done.error();
  // changes() counts the rows this statement deleted: 0 when a newer listener's row no longer
  // matches the address and pid.
  return conn->changes() > 0;
}

Result<bool> unregister_if_damaged(std::string_view id, std::string_view address_text, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(DELETE_DAMAGED);
  if (!stmt) return stmt.error();
  for (auto st : {stmt->bind(1, id), stmt->bind(2, address_text)}) {
    if (!st) return st.error();
  }
  if (auto done = stmt->step(); !done) return done.error();
  // Zero when the row holds a pid in range or another address.
  return conn->changes() > 0;
}

Result<std::vector<RegistryRow>> list_rows(const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(SELECT_ROWS);
  if (!stmt) return stmt.error();
  std::vector<RegistryRow> rows;
  // step yields true for each row and false at the end; a step error drops the rows read so far.
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    auto id = stmt->column_text(0);
    // A row whose id is not text is skipped; other non-text columns stay empty or none.
    if (!id) continue;
    RegistryRow row;
    row.id = std::move(*id);
    if (auto address = stmt->column_text(1)) row.address = std::move(*address);
    if (auto pid = stmt->column_int64(2)) row.pid = process::pid_in_range(*pid);
    if (auto started = stmt->column_text(3)) row.started = std::move(*started);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_damaged(const Error& error) {
  // Matches SQLite's error texts by substring, so any error message carrying these words counts.
  return error.message.find("file is not a database") != std::string::npos ||
         error.message.find("database disk image is malformed") != std::string::npos;
}

Result<fs::path> set_aside_damaged(const fs::path& dir) {
  const fs::path db = veskery::registry_file_in(dir);
  const fs::path aside = veskery::registry_set_aside_file_in(dir, veskery::now_epoch_secs());
  // If the main file cannot be renamed, nothing has moved and the registry stays where it was.
  if (::rename(db.c_str(), aside.c_str()) != 0) {
    return Error(fmt::format("{}: {}", db.native(), std::strerror(errno)), ErrorKind::Io);
  }
  // The companions are moved on a best-effort basis: either may be absent, and a failed rename is
  // ignored.
  for (const char* companion : {"-wal", "-shm"}) {
    const fs::path from = fs::path(db.native() + companion);
    const fs::path to = fs::path(aside.native() + companion);
    (void)::rename(from.c_str(), to.c_str());
  }
  // The new file is opened once so the table exists before the next caller; a failure here still
  // leaves the old file set aside.
  auto fresh = open(dir);
  if (!fresh) return fresh.error();
  return aside;
}

}  // namespace vesk::registry
