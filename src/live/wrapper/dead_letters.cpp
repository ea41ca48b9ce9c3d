/*
 * Stores, lists and prunes a perch's dead letters. `list` scans the dead-letter directory, keeps
 * names made of decimal digits, '-', and a ".json" ending, records each file's seq and size, and
 * sorts by file name. `read`, `highest_seq_below` and `trim` each build on that list. `trim`
 * deletes from the front of the list until both the count bound and the byte bound hold.
 */
#include "live/wrapper/dead_letters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/pending_entries.hpp"

namespace vesk::wrapper::dead_letters {
namespace {

struct Letter {
  fs::path file;
  uint64_t seq = 0;
  uint64_t bytes = 0;
};

// The dead letters in a perch, oldest first (their names sort as they came).
std::vector<Letter> list(const fs::path& perch) {
  std::vector<Letter> out;
  std::error_code ec;
  // An error opening or stepping through the directory, such as its absence, ends the scan quietly
  // with what was gathered.
  for (fs::directory_iterator it(veskery::dead_letter_dir_in(perch), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    uint64_t seq = 0;
    const auto [stop, err] = std::from_chars(name.data(), name.data() + name.size(), seq);
    // "42-anything.json" yields seq 42; "x42.json", "42.json" and "42-a.txt" are skipped.
    if (err != std::errc() || stop == name.data() || *stop != '-' || !name.ends_with(".json")) continue;
    struct stat st {};
    // A failed lstat counts the file as 0 bytes; lstat measures a symlink itself, not its target.
    const uint64_t bytes = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.push_back({it->path(), seq, bytes});
  }
  // Ordered by comparing file names, not by the parsed seq.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file.filename() < b.file.filename(); });
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read(const fs::path& perch) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& letter : list(perch)) {
    auto doc = pending_entries::read_object(letter.file, pending_entries::ENTRY_FILE);
    // Unreadable or malformed files are skipped; a missing field becomes an empty string.
    if (!doc) continue;
    out.emplace_back(pending_entries::text_at(*doc, "message").value_or(""),
                     pending_entries::text_at(*doc, "reason").value_or(""));
  }
  return out;
}

fs::path file_for(const fs::path& perch, uint64_t seq) {
  return veskery::dead_letter_file_in(veskery::dead_letter_dir_in(perch), seq, veskery::now_epoch_secs());
}

Status write(const fs::path& file, std::string_view message, std::string_view why) {
  const nlohmann::json letter{{"message", message}, {"reason", why}, {"set_aside", time::format_timestamp()}};
  return pending_entries::write_file(file, pending_entries::dump(letter));
}

uint64_t highest_seq_below(const fs::path& perch, uint64_t bound) {
  uint64_t most = 0;
  for (const auto& letter : list(perch)) {
    // Stays 0 when no letter's seq is below `bound`.
    if (letter.seq < bound) most = std::max(most, letter.seq);
  }
  return most;
}

void trim(const fs::path& perch, const std::function<void(const std::string&)>& log) {
  auto letters = list(perch);
  uint64_t bytes = 0;
  for (const auto& l : letters) bytes += l.bytes;
  size_t removed = 0;
  for (const auto& l : letters) {
    // Stops as soon as both bounds hold: 1002 letters within the byte bound lose the two oldest.
    if (letters.size() - removed <= MAX_DEAD_LETTERS && bytes <= MAX_DEAD_BYTES) break;
    // An unlink that fails for any reason but ENOENT leaves that letter counted and moves on;
    // ENOENT counts as removed.
    if (::unlink(l.file.c_str()) != 0 && errno != ENOENT) continue;
    bytes -= l.bytes;
    ++removed;
  }
  if (removed > 0) {
    // MAX_DEAD_BYTES >> 20 is 256, the bound in MiB.
    log(fmt::format("pending: {} oldest dead letter(s) removed, to keep at most {} ({} MiB)", removed,
                    MAX_DEAD_LETTERS, MAX_DEAD_BYTES >> 20));
  }
}

}  // namespace vesk::wrapper::dead_letters
