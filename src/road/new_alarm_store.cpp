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
#include "common/json_sax.hpp"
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

// Reads the store's array in one pass, keeping only the entries: a store
// of many small alarms takes about its own size in memory, where a parsed
// document would take several times it. An element whose "epoch" or
// "message" is named twice counts its last value, as a parsed document does.
class StoreReader : public json_sax::ScalarsAlike {
 public:
  bool number_integer(number_integer_t v) override { return epoch(true, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return epoch(v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), static_cast<int64_t>(v));
  }
  bool string(string_t& v) override {
    if (in_element() && field_ == Field::Message) {
      message_ = std::move(v);
      message_ok_ = true;
      return true;
    }
    return scalar();
  }
  bool key(string_t& k) override {
    if (in_element()) field_ = k == "epoch" ? Field::Epoch : k == "message" ? Field::Message : Field::Other;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return fail("not a JSON array");
    if (depth_ == 1) {
      element_ = true;
      epoch_ok_ = message_ok_ = false;
      field_ = Field::Other;
    } else {
      scalar();
    }
    return deeper();
  }
  bool end_object() override {
    if (--depth_ == 1 && epoch_ok_ && message_ok_) entries.push_back(PulseEntry{epoch_, std::move(message_)});
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) element_ = false;
    if (depth_ > 1) scalar();
    return deeper();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(fmt::format("broken JSON: {}", json_file::parser_error_text(e)));
  }

  std::vector<PulseEntry> entries;
  std::string error;

 private:
  enum class Field { Epoch, Message, Other };

  // Directly inside an element of the array that is an object.
  bool in_element() const { return depth_ == 2 && element_; }

  // A value of the wrong kind under a key the reader wants spoils that key.
  bool scalar() override {
    if (depth_ == 0) return fail("not a JSON array");
    if (in_element() && field_ == Field::Epoch) epoch_ok_ = false;
    if (in_element() && field_ == Field::Message) message_ok_ = false;
    return true;
  }
  bool epoch(bool fits, int64_t value) {
    if (!in_element() || field_ != Field::Epoch) return scalar();
    epoch_ok_ = fits;
    epoch_ = value;
    return true;
  }
  bool deeper() {
    if (static_cast<size_t>(depth_) >= json_file::MAX_DEPTH) {
      return fail(fmt::format("nested deeper than {} levels", json_file::MAX_DEPTH));
    }
    ++depth_;
    return true;
  }
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  int depth_ = 0;
  bool element_ = false;
  Field field_ = Field::Other;
  int64_t epoch_ = 0;
  bool epoch_ok_ = false;
  std::string message_;
  bool message_ok_ = false;
};

Result<std::vector<PulseEntry>> parse_entries(const std::string& text) {
  StoreReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return Error(reader.error.empty() ? "broken JSON" : reader.error, ErrorKind::InvalidData);
  }
  return std::move(reader.entries);
}

// The indented form, two spaces a level, written entry by entry: a store of
// many alarms is never built as a document.
Result<std::string> render(const std::vector<PulseEntry>& entries) {
  if (entries.empty()) return std::string("[]");
  std::string out = "[";
  for (const auto& e : entries) {
    std::string message;
    try {
      message = nlohmann::json(e.message).dump();
    } catch (const std::exception& ex) {
      // A message that is not valid UTF-8 cannot be written as JSON.
      return Error(fmt::format("cannot render alarm store: {}", ex.what()), ErrorKind::InvalidData);
    }
    out += fmt::format("\n  {{\n    \"epoch\": {},\n    \"message\": {}\n  }},", e.epoch, message);
  }
  out.back() = '\n';
  return out + "]";
}

// How much the store would pass its cap by, and why: JSON writes a control
// character in six bytes, a quote or a backslash in two.
Error too_large(size_t store_bytes, const PulseEntry& newest) {
  const size_t written = nlohmann::json(newest.message).dump().size();
  std::string why = fmt::format("the alarm store would take {} bytes, more than the {} it may hold", store_bytes,
                                MAX_STORE_BYTES);
  if (written > 2 * newest.message.size()) {
    why += fmt::format(" (this message of {} bytes takes {} in it: JSON writes each control character as six)",
                       newest.message.size(), written);
  }
  return Error(why, ErrorKind::InvalidData);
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

// Moves a damaged store out of the way, its bytes kept, and tells the perch
// once: a message in its spool, which its poll prints like a fired alarm.
// Called under the store lock.
Result<fs::path> set_aside_damaged(const fs::path& path, std::string_view target, std::string_view why) {
  auto aside = file_replace::set_aside(path, veskery::unreadable_file(path, veskery::now_epoch_secs()));
  if (!aside) return aside.error();
  const std::string note = fmt::format(
      "ALARM STORE SET ASIDE: {} could not be read ({}); its bytes are kept in {}, and the alarms in it will not "
      "fire: schedule them again with new-alarm",
      path.native(), why, aside->native());
  try {
    if (auto told = spool::spool_message(target, target, note, veskery::veskery_dir()); !told) {
      print_line(fmt::format("[FIRE-ERROR] {} (could not spool this: {})", note, told.error().message));
    }
  } catch (...) {
    print_line(note);
  }
  return aside;
}

// Reads the store into the cache again when it changed. A reload keeps the
// cache's retry state: it belongs to the target's spool, not to the file. A
// store that cannot be read leaves the cache as it was, to be looked at
// again at the next drain; a damaged one is set aside under the store lock
// (taken here unless the caller holds it), and the cache is then empty. One
// that cannot be set aside is reported once and left where it is, the cache
// empty and keyed on its version: it is read again only once it changes,
// not parsed and reported at every turn.
void refresh(AlarmCache& cache, const fs::path& path, std::string_view target, bool locked) {
  auto loaded = load_store(path);
  if (loaded) {
    cache.entries = std::move(loaded->entries);
    cache.mtime = loaded->mtime;
    cache.stale = false;
    return;
  }
  cache.stale = true;
  if (loaded.error().kind != ErrorKind::InvalidData) return;
  if (!locked) {
    const StoreLock lock(path);
    if (lock.held()) refresh(cache, path, target, /*locked=*/true);
    return;
  }
  if (auto aside = set_aside_damaged(path, target, loaded.error().message); !aside) {
    print_line(fmt::format("[FIRE-ERROR] the alarm store of {} is damaged and could not be set aside: {}", target,
                           aside.error().message));
  }
  cache.entries.clear();
  cache.mtime = stat_store(path);
  cache.stale = false;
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

Result<LoadedStore> load_store(const fs::path& path) {
  LoadedStore out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return PosixError(path.native(), errno);
  }
  out.mtime = stamp_of(st);
  // Stamped before the read: a writer that replaces the file meanwhile leaves
  // a stamp that differs from this one, so the holder reads it again.
  auto text = veskery::read_file(path, veskery::OWN_FILE);
  if (!text) {
    // Gone between the stamp and the read: replaced, and read at the next look.
    if (text.error().kind == ErrorKind::NotFound) return LoadedStore{};
    return text.error();
  }
  auto entries = parse_entries(*text);
  if (!entries) return entries.error();
  out.entries = std::move(*entries);
  return out;
}

LoadedStore load_with_mtime(const fs::path& path) {
  auto loaded = load_store(path);
  if (loaded) return std::move(*loaded);
  return LoadedStore{{}, stat_store(path)};
}

Status write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
  // Render first: a store that cannot be rendered must not be replaced.
  auto text = render(entries);
  if (!text) return text.error();
  // A store its own reader would refuse is never written: it would be set
  // aside at the next read, with every alarm in it.
  if (text->size() > MAX_STORE_BYTES) return too_large(text->size(), entries.back());
  return file_replace::replace(path, *text, 0600, file_replace::Durability::Synced);
}

Result<std::optional<fs::path>> append_entry(const fs::path& path, const PulseEntry& entry, std::string_view target) {
  const StoreLock lock(path);
  if (!lock.held()) return Error(fmt::format("cannot lock alarm store: {}", lock.error()), ErrorKind::Io);
  std::optional<fs::path> set_aside;
  auto loaded = load_store(path);
  if (!loaded) {
    if (loaded.error().kind != ErrorKind::InvalidData) {
      return Error(fmt::format("cannot read alarm store: {}", loaded.error().message), loaded.error().kind);
    }
    auto aside = set_aside_damaged(path, target, loaded.error().message);
    if (!aside) return Error(fmt::format("the alarm store is damaged and could not be set aside: {}", aside.error().message));
    set_aside = std::move(*aside);
    loaded = LoadedStore{};
  }
  auto entries = std::move(loaded->entries);
  entries.push_back(entry);
  if (auto written = write_back(path, entries); !written) return written.error();
  return set_aside;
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
  auto loaded = load_store(path);
  if (!loaded) return AlarmCache{{}, stat_store(path), {}, /*stale=*/true};
  return AlarmCache{std::move(loaded->entries), loaded->mtime, {}, false};
}

size_t drain_due_into_cache(AlarmCache& cache, std::string_view target, const fs::path& path) {
  trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.entries.size()));
  // Reading needs no lock: every writer replaces the store by rename.
  if (cache.stale || stat_store(path) != cache.mtime) refresh(cache, path, target, /*locked=*/false);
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
  if (cache.stale || stat_store(path) != cache.mtime) refresh(cache, path, target, /*locked=*/true);
  // A store that could not be read again is never written over.
  if (cache.stale) return 0;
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
