#include "road/new_alarm_store.hpp"

// The alarm store and the firing of due alarms.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_replace.hpp"
#include "common/json_file.hpp"
#include "common/posix_error.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/spool.hpp"

namespace vesk::new_alarm_store {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTimePattern = "%Y-%m-%dT%H:%M:%S%:z";

// Holds an exclusive flock on <store>.lock for one read-modify-write. The lock
// file is never removed: removing it would let two writers lock two files.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& store) {
    const fs::path lock_path = veskery::pulse_lock_file(store);
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = fmt::format("{}: {}", lock_path.native(), errno_text(errno));
      return;
    }
    // A signal that interrupts the wait ends it: the poll's stop signals are
    // installed without SA_RESTART so that a stop is never held up here.
    if (::flock(fd_, LOCK_EX) != 0) {
      error_ = fmt::format("{}: {}", lock_path.native(), errno_text(errno));
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

StoreStamp stamp_of(const struct stat& st) {
  return StoreStamp{int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
}

std::vector<PulseEntry> parse_entries(const std::string& text) {
  const auto doc = json_file::parse(text);
  std::vector<PulseEntry> entries;
  if (!doc || !doc->is_array()) return entries;
  for (const auto& item : *doc) {
    if (!item.is_object()) continue;
    const auto epoch = item.find("epoch");
    const auto message = item.find("message");
    if (epoch == item.end() || message == item.end()) continue;
    if (!epoch->is_number_integer() || !message->is_string()) continue;
    int64_t value = 0;
    if (epoch->is_number_unsigned()) {
      const auto u = epoch->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
      value = static_cast<int64_t>(u);
    } else {
      value = epoch->get<int64_t>();
    }
    entries.push_back(PulseEntry{value, message->get<std::string>()});
  }
  return entries;
}

Result<std::string> render(const std::vector<PulseEntry>& entries) {
  if (entries.empty()) return std::string("[]");
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["epoch"] = e.epoch;
    item["message"] = e.message;
    doc.push_back(std::move(item));
  }
  try {
    return doc.dump(2);
  } catch (const std::exception& ex) {
    // A message that is not valid UTF-8 cannot be written as JSON.
    return Error(fmt::format("cannot render alarm store: {}", ex.what()), ErrorKind::InvalidData);
  }
}

// The local rendering of an instant, or its decimal epoch when it lies
// outside what the local calendar can show.
std::string render_instant(int64_t epoch) {
  std::string text = time::format_local(epoch, kTimePattern);
  return text.empty() ? std::to_string(epoch) : text;
}

std::string debug_pairs(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    std::string quoted;
    for (const char c : entries[i].message) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (c == '\n') {
        quoted += "\\n";
        continue;
      }
      quoted += c;
    }
    out += fmt::format("({}, \"{}\")", entries[i].epoch, quoted);
  }
  return out + "]";
}

void trace_line(const std::string& line) {
  if (trace::enabled()) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string fired_body(const PulseEntry& entry, const std::string& fired) {
  const std::string due = render_instant(entry.epoch);
  trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, due, entry.message));
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", due, fired, entry.message);
}

// One transaction for the whole batch: the batch is in the spool or not at
// all, so the store can lose exactly the entries that reached it.
// Empty when the bodies were spooled, else the line that reports the failure.
std::optional<std::string> spool_fired(const std::vector<std::string>& bodies, std::string_view target) {
  const fs::path base = veskery::veskery_dir();
  try {
    const Status st = spool::spool_messages(target, target, bodies, base);
    if (!st) return fmt::format("[FIRE-ERROR] spool write failed for {}: {}", target, st.error().message);
  } catch (...) {
    return fmt::format("[FIRE-PANIC] {}: {}", target, "Any { .. }");
  }
  trace_line(fmt::format("[FIRE] spooled to {}", target));
  return std::nullopt;
}

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A reload of the store keeps the cache's retry state: it belongs to the
// target's spool, not to the file.
void reload(AlarmCache& cache, const fs::path& path) {
  FireRetry retry = cache.retry;
  cache = load_cache(path);
  cache.retry = retry;
}

// The first retry after a failed spool write comes after a minute, later
// ones no more often than every ten: a spool that cannot be written (a full
// disk, a damaged file) rarely mends itself within a poll's turn.
void note_fire_failure(FireRetry& retry, const std::string& line) {
  if (retry.failures == 0) print_line(line);
  ++retry.failures;
  retry.not_before = SteadyClock::now() + (retry.failures == 1 ? FIRST_FIRE_RETRY : LATER_FIRE_RETRY);
}

bool any_due(const std::vector<PulseEntry>& entries, int64_t now) {
  for (const auto& e : entries) {
    if (e.epoch <= now) return true;
  }
  return false;
}

}  // namespace

int64_t now_secs() { return time::now_secs_or_stop(); }

std::optional<StoreStamp> stat_store(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

LoadedStore load_with_mtime(const fs::path& path) {
  LoadedStore out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.mtime = stamp_of(st);
  // Stamped before the read: a writer that replaces the file meanwhile leaves
  // a stamp that differs from this one, so the holder reads it again.
  auto text = veskery::read_file(path, veskery::OWN_FILE);
  if (!text) return out;
  out.entries = parse_entries(*text);
  return out;
}

Status write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
  // Render first: a store that cannot be rendered must not be replaced.
  auto text = render(entries);
  if (!text) return text.error();
  // A store its own reader would refuse reads as empty, and the next write
  // would then erase every alarm in it: such a store is never written.
  if (text->size() > veskery::OWN_FILE.max_bytes) {
    return Error(fmt::format("the store would exceed {} bytes", veskery::OWN_FILE.max_bytes), ErrorKind::InvalidData);
  }
  return file_replace::replace(path, *text, 0600, file_replace::Durability::Synced);
}

Status append_entry(const fs::path& path, const PulseEntry& entry) {
  const StoreLock lock(path);
  if (!lock.held()) return Error(fmt::format("cannot lock alarm store: {}", lock.error()), ErrorKind::Io);
  auto entries = load_with_mtime(path).entries;
  entries.push_back(entry);
  return write_back(path, entries);
}

std::optional<int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
  const int64_t now = now_secs();
  std::optional<int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

bool has_due(const std::vector<PulseEntry>& entries) { return any_due(entries, now_secs()); }

bool fire_entry(const PulseEntry& entry, std::string_view target) {
  const auto failed = spool_fired({fired_body(entry, render_instant(now_secs()))}, target);
  if (failed) print_line(*failed);
  return !failed;
}

FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target, size_t limit) {
  const int64_t now = now_secs();
  const std::string fired = render_instant(now);
  std::vector<bool> due(entries.size(), false);
  std::vector<std::string> bodies;
  for (size_t i = 0; i < entries.size() && bodies.size() < limit; ++i) {
    if (entries[i].epoch > now) continue;
    due[i] = true;
    bodies.push_back(fired_body(entries[i], fired));
  }
  FireOutcome out;
  if (bodies.empty()) {
    out.remaining = entries;
    return out;
  }
  if (auto failed = spool_fired(bodies, target)) {
    // A failed spool write keeps the alarms for a later drain.
    out.remaining = entries;
    out.error = std::move(*failed);
    return out;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!due[i]) out.remaining.push_back(entries[i]);
  }
  out.fired = bodies.size();
  return out;
}

AlarmCache load_cache(const fs::path& path) {
  LoadedStore loaded = load_with_mtime(path);
  return AlarmCache{std::move(loaded.entries), loaded.mtime, {}};
}

size_t drain_due_into_cache(AlarmCache& cache, std::string_view target, const fs::path& path) {
  trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.entries.size()));
  // Reading needs no lock: every writer replaces the store by rename.
  if (stat_store(path) != cache.mtime) reload(cache, path);
  if (cache.entries.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return 0;
  }
  const int64_t now = now_secs();
  trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, debug_pairs(cache.entries)));
  if (!any_due(cache.entries, now)) {
    trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.entries.size()));
    return 0;
  }
  if (cache.retry.not_before && SteadyClock::now() < *cache.retry.not_before) return 0;
  // The store is rewritten below: hold the lock from the last look at the
  // file to the write, so an entry that new-alarm adds is never overwritten.
  // The lock is held for one bounded batch; a wait cut short by a signal
  // leaves the firing to a later turn.
  const StoreLock lock(path);
  if (!lock.held()) return 0;
  if (stat_store(path) != cache.mtime) reload(cache, path);
  FireOutcome out = fire_expired_inline(cache.entries, target, MAX_FIRE_PER_TURN);
  trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", out.fired, out.remaining.size()));
  if (!out.error.empty()) {
    note_fire_failure(cache.retry, out.error);
    return 0;
  }
  cache.retry = FireRetry{};
  if (out.fired == 0) return 0;
  cache.entries = std::move(out.remaining);
  if (write_back(path, cache.entries)) cache.mtime = stat_store(path);
  return out.fired;
}

}  // namespace vesk::new_alarm_store
