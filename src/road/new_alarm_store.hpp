// One-shot alarms: an agent schedules a reminder for its own perch with
// `new-alarm`; the perch's poll fires it into the perch's spool when it is due.
//
// The store is veskery::pulse_file(<self id>), a JSON array of {"epoch",
// "message"} objects; callers check the id first. Every read-modify-write of
// it (new-alarm adding an entry, a poll removing fired ones) holds an
// exclusive flock on veskery::pulse_lock_file, so neither erases the other's
// entries. A store that cannot be read as an array (damaged, cut short, over
// its cap) is never written over: whichever of them meets it first sets it
// aside with its bytes (veskery::unreadable_file) and spools one message to
// the perch that says so, which its poll prints like a fired alarm. A store
// that cannot be read at all for the moment (no permission, an I/O error) is
// not written either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/veskery.hpp"

namespace vesk::new_alarm_store {

namespace fs = std::filesystem;

struct PulseEntry {
  int64_t epoch = 0;  // due time, Unix seconds
  std::string message;

  bool operator==(const PulseEntry&) const = default;
};

// What tells one version of the store file from another: its modification
// time in nanoseconds plus its inode and size. Every write replaces the file
// by rename, so a new version differs even when the coarse file-system clock
// gives two writes the same modification time.
struct StoreStamp {
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  int64_t size = 0;

  bool operator==(const StoreStamp&) const = default;
};

struct LoadedStore {
  std::vector<PulseEntry> entries;
  std::optional<StoreStamp> mtime;  // none when the file does not exist
};

// The most the store may hold: its readers, reading it as one of the tool's
// own files, read no more.
inline constexpr size_t MAX_STORE_BYTES = veskery::OWN_FILE.max_bytes;

// A poll's in-memory copy of one store and the version it was read from.
// When due alarms whose spool write failed are tried again, and how many
// tries in a row have failed (the error is printed for the first only).
struct FireRetry {
  std::optional<std::chrono::steady_clock::time_point> not_before;  // none while spooling works
  int failures = 0;
};
inline constexpr std::chrono::seconds FIRST_FIRE_RETRY{60};
inline constexpr std::chrono::seconds LATER_FIRE_RETRY{600};

struct AlarmCache {
  std::vector<PulseEntry> entries;
  std::optional<StoreStamp> mtime;
  FireRetry retry;
  bool stale = false;  // the store could not be read: look again at the next drain
};

struct FireOutcome {
  std::vector<PulseEntry> remaining;  // not yet due, or due but not spooled
  size_t fired = 0;                   // spooled successfully
  std::string error;                  // the failed spool write's report, empty when none failed
};

// Whole Unix seconds; stops the process on a clock before 1970.
int64_t now_secs();

// The store's entries: elements that are not {"epoch": <int64>, "message":
// <string>} are skipped. A missing file has none; a file that is not one
// JSON array within MAX_STORE_BYTES is an error of kind InvalidData (the
// store is damaged), any other failure to read it one of its own kind.
Result<LoadedStore> load_store(const fs::path& path);
// Lenient, for a reader that never writes: any failure reads as no entries.
LoadedStore load_with_mtime(const fs::path& path);
// The version of the file now at the path, without reading it.
std::optional<StoreStamp> stat_store(const fs::path& path);

// Replaces the store through a private temporary file, fsync and rename. On
// any failure the old store stays as it was and the error is returned.
Status write_back(const fs::path& path, const std::vector<PulseEntry>& entries);

// Adds one entry at the end of the store of `target`, under the store lock. A
// damaged store is set aside first (see above); the value is where it went.
Result<std::optional<fs::path>> append_entry(const fs::path& path, const PulseEntry& entry, std::string_view target);

// The earliest epoch strictly after now, if any.
std::optional<int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// At most this many due alarms fire in one drain, in one spool transaction:
// ten thousand due at once must not stall the poll, nor hold the store's lock
// for long.
inline constexpr size_t MAX_FIRE_PER_TURN = 100;

// True when some entry is due now.
bool has_due(const std::vector<PulseEntry>& entries);

// Spools "TIMED PULSE (target=..; fired=..): message" to the target perch with
// the target as sender. True when the spool write succeeded.
bool fire_entry(const PulseEntry& entry, std::string_view target);
// Fires the entries due now, at most `limit` of them in store order, in one
// spool transaction; when that fails, every entry is kept.
FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target,
                                size_t limit = SIZE_MAX);

// Loads the store into a cache; one that cannot be read is looked at again
// (and a damaged one set aside) at the first drain.
AlarmCache load_cache(const fs::path& path);
// Fires up to MAX_FIRE_PER_TURN due entries of the cache and writes the rest
// back; a lock wait cut short by a signal fires nothing. Picks up
// entries that another process added to the store since the cache was
// loaded; an empty cache over an unchanged store touches no file.
// Gives the number fired.
size_t drain_due_into_cache(AlarmCache& cache, std::string_view target, const fs::path& path);

}  // namespace vesk::new_alarm_store
