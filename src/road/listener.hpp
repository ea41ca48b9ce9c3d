// The receiving end of loopback delivery: a perch's TCP listener on
// 127.0.0.1, registered under the perch id while it lives. Each accepted
// connection carries one frame; connections of other users are closed unread.
// A sender counts its message delivered only when the listener closes the
// connection cleanly, and the listener does that only once the message is safe
// (printed, or in the spool): until then the connection is held open, and any
// other end of it, the death of the process included, resets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/protocol.hpp"
#include "common/result.hpp"

namespace vesk::listener {

namespace fs = std::filesystem;

// How long one accepted connection may take to deliver its frame (per read),
// so that a silent local peer cannot hold the listener.
inline constexpr int CONNECTION_READ_TIMEOUT_MS = 2000;
inline constexpr int LISTEN_BACKLOG = 128;

// One received frame and the connection it came on, held open until ack().
// Dropped without ack() (or with the process dying), the connection is reset
// and the sender spools the message itself.
class Received {
 public:
  Received(protocol::Message msg, fd::UniqueFd conn) : message(std::move(msg)), conn_(std::move(conn)) {}

  // Tells the sender that the message is safe: a clean close.
  void ack();
  // True when the sender has given up waiting (and spools the message itself):
  // taking the frame as well would deliver it twice.
  bool abandoned() const;

  protocol::Message message;

 private:
  fd::UniqueFd conn_;  // closes with a reset unless acknowledged
};

// A flood of refused connections must not flood standard error: at most one
// line a second, and the next line counts those that went unreported.
class RefusalLog {
 public:
  static constexpr std::chrono::seconds INTERVAL{1};
  void refused(const std::string& line);

 private:
  std::chrono::steady_clock::time_point next_line_{};
  uint64_t unreported_ = 0;
};

class PerchListener {
 public:
  // Binds 127.0.0.1:0 and registers the address under `id`. Errors are one line:
  // "Failed to bind TCP listener: {}", "Failed to get local address: {}" or
  // "Failed to register address: {}".
  static Result<PerchListener> bind(std::string_view id, std::chrono::milliseconds accept_timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  // Release: unregisters (when the row is still ours) and marks info.json busy
  // unless disarmed, and in every case spools the frames of connections still
  // waiting in the backlog for the perch itself before the socket closes.
  ~PerchListener();

  // Waits at most one slice (the accept timeout, capped by the deadline) for a
  // connection and returns its frame, not yet acknowledged, or none.
  std::optional<Received> recv_blocking_until(std::chrono::steady_clock::time_point deadline);
  // Accepts one connection (blocking) and returns its frame, or none.
  std::optional<Received> accept_one();
  // Leaves the registry row and info.json alone at release (handoff).
  void disarm() { disarmed_ = true; }

  const std::string& id() const { return id_; }
  uint16_t port() const { return port_; }
  std::optional<uint32_t> accept_timeout_ms() const { return accept_timeout_ms_; }

 private:
  PerchListener() = default;
  void release() noexcept;
  void spool_backlog() noexcept;

  std::string id_;
  fs::path registry_dir_;
  fs::path info_path_;
  std::optional<uint32_t> accept_timeout_ms_;
  fd::UniqueFd listener_;
  std::string address_;  // the registered text, to recognise our own row
  uint16_t port_ = 0;
  bool disarmed_ = false;
  RefusalLog refusals_;
};

// Rewrites info.json with "BUSY" as the pid, atomically; any failure leaves the
// file as it was.
void mark_info_busy(const fs::path& info_path);
// The same for a listener that ended without its release (killed outright),
// marked by another process: only while the perch's record still names
// `pid`, so that a poll that took the perch over meanwhile keeps its own, and
// with every other key of the record as it stands. True when it was written.
bool mark_info_busy_if_named(std::string_view perch_id, uint32_t pid);

}  // namespace vesk::listener
