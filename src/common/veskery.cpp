/*
 * Builds every path under the tool's home and the agent CLI's directories, with parsers for the
 * pending/ and handover/ file names. zna_home resolves the home from the environment on each call,
 * refuses a home path that is too long, creates the directory privately and checks its owner and
 * mode. Each home-based path function calls it, directly or through home_subdir, so any of them
 * may create directories or throw Fatal. Helpers cover UTF-16 project-folder names, private
 * directory creation, ownership checks and a bounded, non-blocking file reader.
 */
#include "common/veskery.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/file_replace.hpp"
#include "common/posix_error.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vesk::veskery {
namespace {

// The agent CLI's directory name, both in the user's home and in a project.
constexpr const char* CLAUDE_DIR_NAME = ".claude";

// The host names a project's folder by the path's UTF-16 code units.
constexpr size_t kMaxProjectFolder = 200;

// Well-formed UTF-8 as UTF-16 code units: one per character below U+10000,
// a surrogate pair above.
std::u16string utf16_units(std::string_view text) {
  // The lead byte alone gives the sequence length. Continuation bytes past the end of the text are
  // not read, and i may then step past the end, which ends the loop. Example: "é" (C3 A9) gives
  // (0x03<<6)|0x29 = 0xE9. U+1F600 becomes 0xD83D 0xDE00.
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1Fu) : len == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

// Digits are inserted at the front, so the most significant one ends up first. The do/while turns
// 0 into "0". Example: 71 gives 'z' (35), then 1, so "1z".
std::string base36(uint64_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return digits;
}

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
  // An empty value counts as unset, so the caller falls through to its next source.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> passwd_home() {
  // The user database is the fallback when HOME is unset or unusable.
  const struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

void ensure_dir(const fs::path& dir, const char* stop_message) {
  std::error_code ec;
  // An error from exists also leads to creation. An existing directory is still checked for owner
  // and mode below, so a shared or foreign directory is refused rather than used.
  if (!fs::exists(dir, ec)) {
    if (const int err = create_private_dirs(dir)) throw Fatal(fmt::format("{}: {}", stop_message, errno_text(err)));
  }
  if (auto safe = check_private_dir(dir); !safe) throw Fatal(safe.error().message);
}

fs::path home_subdir(std::initializer_list<const char*> parts, const char* stop_message) {
  // zna_home has already created and checked the home itself, so only the subdirectory's own
  // missing parts are created here.
  fs::path dir = zna_home();
  for (const char* p : parts) dir /= p;
  ensure_dir(dir, stop_message);
  return dir;
}

}  // namespace

fs::path platform_default() {
  // A relative XDG_DATA_HOME is ignored, as the XDG spec requires.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "zna";
  }
  if (auto home = env_text("HOME")) return fs::path(*home) / ".local" / "share" / "zna";
  if (auto home = passwd_home()) return *home / ".local" / "share" / "zna";
  throw Fatal("HOME must be set when ZNA_HOME and XDG_DATA_HOME are unset");
}

namespace {

// SQLite refuses a database path of MAX_PATHNAME (512) bytes or more, and
// the longest path under the home is <home>/veskery/<id>/spool.db-journal: a
// longer home would let `setup` succeed while every send and poll fails.
void refuse_long_home(const fs::path& home) {
  std::error_code ec;
  // When the absolute form cannot be computed, the given path's own length is measured instead.
  const fs::path absolute = fs::absolute(home, ec);
  const size_t length = (ec ? home : absolute).native().size();
  // Example: a 401-byte home is refused at every call, before anything is created in it.
  if (length > MAX_HOME_PATH) {
    throw Fatal(fmt::format("Home directory path is too long ({} bytes, at most {}): {}", length,
                            MAX_HOME_PATH, utf8::lossy(home.native())));
  }
}

}  // namespace

fs::path zna_home() {
  // ZNA_HOME wins outright. Its length is checked before the directory is created, so an over-long
  // home is never made.
  if (auto home = env_text("ZNA_HOME")) {
    fs::path p(*home);
    refuse_long_home(p);
    ensure_dir(p, "Failed to create ZNA_HOME directory");
    return p;
  }
  fs::path p = platform_default();
  refuse_long_home(p);
  ensure_dir(p, "Failed to create zna home directory");
  return p;
}

fs::path wrapper_pid_file(std::string_view self_id) {
  // Each lock and pid name carries the id, so different agents never share one file.
  return zna_home() / fmt::format(".psyche-wrapper-{}.pid", self_id);
}
fs::path wrapper_start_lock_file(std::string_view self_id) {
  return zna_home() / fmt::format(".psyche-wrapper-{}.lock", self_id);
}
fs::path supervisor_lock_file(std::string_view perch_id) {
  return zna_home() / fmt::format(".supervisor-{}.lock", perch_id);
}
fs::path supervisor_start_lock_file(std::string_view perch_id) {
  return zna_home() / fmt::format(".supervisor-{}.start.lock", perch_id);
}
fs::path last_seen_version_path() { return zna_home() / "last-seen-version.json"; }
fs::path last_seen_version_lock_path() { return zna_home() / "last-seen-version.lock"; }

fs::path veskery_dir() { return home_subdir({"veskery"}, "Failed to create veskery directory"); }
fs::path registry_file_in(const fs::path& veskery) { return veskery / ".registry"; }
fs::path registry_set_aside_file_in(const fs::path& veskery, int64_t epoch) {
  return veskery / fmt::format(".registry.corrupt-{}", epoch);
}
fs::path session_cache_file() { return veskery_dir() / ".session-cache"; }

fs::path perch_dir(std::string_view id) { return perch_dir_in(veskery_dir(), id); }
// The id is not validated here; callers check it with is_perch_id first.
fs::path perch_dir_in(const fs::path& veskery, std::string_view id) { return veskery / fs::path(std::string(id)); }
fs::path info_file(std::string_view id) { return info_file_in(perch_dir(id)); }
fs::path info_file_in(const fs::path& perch) { return perch / "info.json"; }
fs::path ready_file(std::string_view id) { return ready_file_in(perch_dir(id)); }
fs::path ready_file_in(const fs::path& perch) { return perch / "ready"; }
fs::path spool_file_in(const fs::path& perch) { return perch / "spool.db"; }
fs::path has_messages_file_in(const fs::path& perch) { return perch / ".has-messages"; }
fs::path drain_lock_file_in(const fs::path& perch) { return perch / ".drain-lock"; }
fs::path hooks_read_file_in(const fs::path& perch) { return perch / ".hooks-read"; }
fs::path hooks_handout_file_in(const fs::path& perch) { return perch / ".hooks-handout"; }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }
fs::path wrapper_state_file(std::string_view psyche_id) { return perch_dir(psyche_id) / "wrapper-state.json"; }
fs::path wrapper_log_file(std::string_view psyche_id) { return perch_dir(psyche_id) / "wrapper.log"; }
// ".1" is appended to the whole name rather than replacing an extension: "wrapper.log" becomes
// "wrapper.log.1".
fs::path rotated_log_file(const fs::path& log) { return fs::path(log.native() + ".1"); }
fs::path wrapper_run_lock_file(std::string_view psyche_id) { return perch_dir(psyche_id) / ".wrapper.lock"; }
fs::path pending_dir(std::string_view psyche_id) { return pending_dir_in(perch_dir(psyche_id)); }
fs::path pending_dir_in(const fs::path& perch) { return perch / "pending"; }
fs::path pending_entry_file_in(const fs::path& dir, PendingEntry entry) {
  // The sequence number is zero-padded to 20 digits, so names sort in sequence order. Example: an
  // answer with seq 42 is "o-00000000000000000042.json".
  return dir / fmt::format("{}-{:020}.json", entry.kind == PendingKind::Message ? 'm' : 'o', entry.seq);
}
std::optional<PendingEntry> pending_entry_of(std::string_view filename) {
  constexpr size_t DIGITS = 20;
  constexpr std::string_view EXTENSION = ".json";
  // Only names of exactly 27 bytes pass: kind, '-', 20 digits and ".json".
  if (filename.size() != 2 + DIGITS + EXTENSION.size() || filename[1] != '-' || !filename.ends_with(EXTENSION)) {
    return std::nullopt;
  }
  PendingEntry entry;
  if (filename[0] == 'm') {
    entry.kind = PendingKind::Message;
  } else if (filename[0] == 'o') {
    entry.kind = PendingKind::Answer;
  } else {
    return std::nullopt;
  }
  const std::string_view digits = filename.substr(2, DIGITS);
  // from_chars accepts no sign for an unsigned type, and the end check catches any other
  // non-digit. A value above the uint64 range fails, and seq 0 is never a valid entry.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), entry.seq);
  if (ec != std::errc() || end != digits.data() + digits.size() || entry.seq == 0) return std::nullopt;
  return entry;
}
fs::path pending_state_file_in(const fs::path& dir) { return dir / "state.json"; }
fs::path dead_letter_dir(std::string_view psyche_id) { return dead_letter_dir_in(perch_dir(psyche_id)); }
fs::path dead_letter_dir_in(const fs::path& perch) { return perch / "dead-letters"; }
fs::path dead_letter_file_in(const fs::path& dir, uint64_t seq, int64_t epoch) {
  return dir / fmt::format("{:020}-{}.json", seq, epoch);
}
fs::path handover_dir_in(const fs::path& perch) { return perch / "handover"; }
fs::path handover_file_in(const fs::path& dir, uint64_t stamp_ns, uint32_t pid) {
  return dir / fmt::format("{:020}-{}.line", stamp_ns, pid);
}
std::optional<uint32_t> handover_file_writer(std::string_view filename) {
  constexpr size_t DIGITS = 20;
  constexpr std::string_view EXTENSION = ".line";
  // The name must be longer than 26 bytes, so the pid has at least one character, and the stamp
  // must be followed by '-'.
  if (filename.size() <= DIGITS + 1 + EXTENSION.size() || filename[DIGITS] != '-' || !filename.ends_with(EXTENSION)) {
    return std::nullopt;
  }
  const std::string_view pid = filename.substr(DIGITS + 1, filename.size() - DIGITS - 1 - EXTENSION.size());
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Limiting the pid to 10 digits keeps stoull within range; values above the uint32 range, such
  // as 4294967296, are then refused.
  if (!std::all_of(filename.begin(), filename.begin() + DIGITS, digit) || pid.size() > 10 ||
      !std::all_of(pid.begin(), pid.end(), digit)) {
    return std::nullopt;
  }
  const uint64_t value = std::stoull(std::string(pid));
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}
bool is_handover_file_name(std::string_view filename) { return handover_file_writer(filename).has_value(); }
fs::path handover_set_aside_file(const fs::path& file, int64_t epoch) { return unreadable_file(file, epoch); }
fs::path pending_file(std::string_view psyche_id) { return pending_file_in(perch_dir(psyche_id)); }
fs::path pending_file_in(const fs::path& perch) { return perch / "pending.json"; }
fs::path pending_set_aside_file(const fs::path& file, int64_t epoch) { return unreadable_file(file, epoch); }
fs::path unreadable_file(const fs::path& file, int64_t epoch) {
  // The suffix is appended to the whole native name, so "pending.json" becomes
  // "pending.json.unreadable-<epoch>".
  return fs::path(fmt::format("{}.unreadable-{}", file.native(), epoch));
}
fs::path more_done_file(std::string_view psyche_id) { return perch_dir(psyche_id) / ".more-done"; }
fs::path poison_file_in(const fs::path& perch) { return perch / "poison"; }
fs::path idle_ready_file_in(const fs::path& perch) { return perch / ".idle-ready"; }
fs::path session_ended_file_in(const fs::path& perch) { return perch / ".session-ended"; }
fs::path inbox_dir_in(const fs::path& perch) { return perch / "inbox"; }

fs::path psyche_dir() { return home_subdir({"psyches", "tracked"}, "Failed to create psyche directory"); }
fs::path context_file(std::string_view self_id) { return psyche_dir() / fmt::format("{}.md", self_id); }
fs::path trimmed_context_file(std::string_view self_id, int64_t epoch) {
  return psyche_dir() / fmt::format("{}.md.trimmed-{}", self_id, epoch);
}
fs::path memory_file(std::string_view self_id) { return psyche_dir() / fmt::format("{}-memformat.xml", self_id); }
fs::path psyche_log_file(std::string_view self_id) { return psyche_dir() / fmt::format("{}.log", self_id); }
fs::path history_lock_file() {
  // Calling psyche_dir creates psyches/tracked first; the lock sits one level up, in psyches.
  return psyche_dir().parent_path() / "history.lock";
}
fs::path echo_input_path(int64_t epoch) { return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch); }

fs::path pulse_dir() { return home_subdir({"pulses"}, "Failed to create pulse directory"); }
fs::path pulse_file(std::string_view self_id) { return pulse_dir() / fmt::format("{}.json", self_id); }
// += appends rather than replacing the extension: "x.json" becomes "x.json.lock".
fs::path pulse_lock_file(const fs::path& store) {
  fs::path lock = store;
  lock += ".lock";
  return lock;
}
fs::path status_dir() { return home_subdir({"status"}, "Failed to create status directory"); }
fs::path status_file(std::string_view self_id) { return status_dir() / fmt::format("{}.json", self_id); }
fs::path bin_dir() { return home_subdir({"bin"}, "Failed to create bin dir"); }
fs::path psmux_executable() { return bin_dir() / "psmux"; }

fs::path user_home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  if (auto home = passwd_home()) return *home;
  throw Fatal("HOME must be set when CLAUDE_CONFIG_DIR unset");
}

fs::path claude_config_dir() {
  if (auto dir = env_text("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  return user_home_dir() / CLAUDE_DIR_NAME;
}

fs::path claude_projects_root() { return claude_config_dir() / "projects"; }
fs::path claude_plugins_dir() { return claude_config_dir() / "plugins"; }
fs::path project_claude_dir(const fs::path& project) { return project / CLAUDE_DIR_NAME; }

std::string encode_project_path(const fs::path& path) {
  // Invalid UTF-8 in the path is made lossy first, so utf16_units only sees well-formed text.
  const std::u16string units = utf16_units(utf8::lossy(path.native()));
  std::string out;
  out.reserve(units.size());
  for (const char16_t u : units) {
    const bool keep = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    // Each UTF-16 unit gives exactly one character, so a surrogate pair gives two '-'.
    out += keep ? static_cast<char>(u) : '-';
  }
  // A name of at most 200 characters is used as it is, without a hash.
  if (out.size() <= kMaxProjectFolder) return out;
  // The host keeps long names apart by a hash of the whole path: 31 * h + unit
  // over the UTF-16 units in 32-bit arithmetic, its absolute value in base 36.
  uint32_t hash = 0;
  // Unsigned arithmetic wraps modulo 2^32 without overflow. Example: "ab" gives 97, then 97*31+98
  // = 3105.
  for (const char16_t u : units) hash = hash * 31u + u;
  // The hash is read as a signed 32-bit value and widened to 64 bits, so negating INT32_MIN is
  // safe: 0x80000000 becomes 2147483648.
  const int64_t signed_hash = static_cast<int32_t>(hash);
  out.resize(kMaxProjectFolder);
  return out + "-" + base36(static_cast<uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash));
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = utf8::lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // After backslashes become '/', a Windows "\\?\" long-path prefix reads "//?/" and is removed.
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return text;
}

std::string generate_session_id() {
  const int64_t ns = time::now_ns();
  // The id joins the clock in nanoseconds with the pid, so two processes starting in the same
  // nanosecond still get different ids.
  if (ns < 0) throw Fatal("System clock before UNIX epoch");
  return fmt::format("{}-{}", ns, ::getpid());
}

// Whole seconds are clamped at 0, so a clock set before 1970 never yields a negative epoch.
int64_t now_epoch_secs() { return std::max<int64_t>(time::now_ns() / 1'000'000'000, 0); }

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // NUL is refused too, because the id would be cut short when it becomes a C path.
  return id.find_first_of("/\\:") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

int create_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // the usual case
  fs::path built;
  // Each prefix from the root down is created in turn. EEXIST on a parent that already exists is
  // ignored, so existing parents keep their own modes.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // A final stat catches a non-directory at the path, which mkdir reported only as EEXIST.
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool is_perch_id(std::string_view id) {
  // front() is only reached for a non-empty id, because is_plain_component refuses an empty one.
  return is_plain_component(id) && utf8::is_valid(id) && id.front() != '-' && id.front() != '.';
}

Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  // A missing path or non-directory passes here, so check_private_dir never creates anything.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // nothing to judge; its user fails later
  std::string why;
  // Ownership is checked first, so a foreign directory is reported by its uid even when its mode
  // is also loose.
  if (st.st_uid != ::geteuid()) {
    why = fmt::format("it belongs to uid {}, not to you", st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "group or others may write it (chmod go-w)";
  } else {
    return {};
  }
  return Error(fmt::format("Refusing unsafe directory {}: {}", utf8::lossy(dir.native()), why), ErrorKind::Io);
}

Status atomic_write_string(const fs::path& target, std::string_view text) {
  // Writes replace the file with mode 0600 and no fsync.
  return file_replace::replace(target, text, 0600, file_replace::Durability::Unsynced);
}

Result<std::string> read_file(const fs::path& path, ReadLimits limits) {
  const auto fail = [&](int err) { return PosixError(path.native(), err); };
  // O_NONBLOCK makes opening a FIFO return at once; for a regular file it changes nothing.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (limits.follow_links ? 0 : O_NOFOLLOW);
  const fd::UniqueFd file(::open(path.c_str(), flags));
  // With O_NOFOLLOW, a symbolic link as the last component fails with ELOOP, and that is reported
  // as invalid data rather than as an I/O error.
  if (!file && errno == ELOOP && !limits.follow_links) {
    return Error(fmt::format("{}: a symbolic link, not a regular file", path.native()),
                 ErrorKind::InvalidData);
  }
  if (!file) return fail(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(errno);
  // The type is checked on the opened descriptor, so it describes the very file that will be read.
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{}: not a regular file", path.native()), ErrorKind::InvalidData);
  }
  // A file already too large is refused before a byte is read: a planted
  // sparse file of gigabytes costs nothing.
  if (static_cast<uintmax_t>(st.st_size) > limits.max_bytes) {
    return Error(fmt::format("{}: larger than {} bytes", path.native(), limits.max_bytes), ErrorKind::InvalidData);
  }
  // The read is still bounded by max_bytes, and the size found by fstat is passed along with it.
  auto text = fd::read_all(file.get(), limits.max_bytes, static_cast<size_t>(st.st_size));
  // A read error keeps its kind but gains the path in its message.
  if (!text) return Error(fmt::format("{}: {}", path.native(), text.error().message), text.error().kind);
  return text;
}

}  // namespace vesk::veskery
