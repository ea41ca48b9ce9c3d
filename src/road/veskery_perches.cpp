/*
 * Lists the perch directories under veskery_dir(), loads and filters their info.json records,
 * tests whether a perch is online, works out repository names for the current directory, and
 * rewrites records. Only the two listings report errors; every other function turns a failure into
 * false, none or no write. Rewrites work on the whole record as a generic JSON object, so keys the
 * typed InfoJson drops survive, and end in types::write_info_document. The project-history readers
 * and writer treat project_history as an array and compare or add names as strings.
 */
#include "road/veskery_perches.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"

namespace vesk::veskery_perches {
namespace {

using nlohmann::ordered_json;

// The record as a generic object, so that keys InfoJson does not know, and a
// text pid, survive a rewrite.
std::optional<ordered_json> read_record_object(std::string_view id) {
  // The id is refused unless veskery::is_plain_component accepts it, before any path is built from
  // it.
  if (!veskery::is_plain_component(id)) return std::nullopt;
  auto doc = json_file::read(veskery::info_file(id), types::RECORD_LIMITS);
  // A record that fails to read, or parses to an array, string or number, reads as no record, so
  // callers only ever index an object.
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// True only for a non-empty run of 0-9: "12" passes, while "", "1a", "+1" and " 1" fail.
bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The directory's last component, or none when that is empty (a root, or a path ending in a
// separator) or not valid UTF-8.
std::optional<std::string> unicode_name(const fs::path& dir) {
  const std::string name = dir.filename().native();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

Result<std::vector<std::string>> perch_dir_names() {
  const fs::path dir = veskery::veskery_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  // The loop stops at the first error from the iterator's construction or increment, and that
  // error is returned below in place of the partial list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // An entry whose type cannot be read is skipped rather than failing the listing.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    std::string name = it->path().filename().native();
    // Names that are not UTF-8 or not plain components are dropped without a word, so each name
    // returned can be used as an id.
    if (!utf8::is_valid(name) || !veskery::is_plain_component(name)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return Error(fmt::format("cannot list {}: {}", dir.native(), ec.message()), ErrorKind::Io);
  return names;
}

Result<std::vector<std::pair<std::string, types::InfoJson>>> enumerate_perches() {
  auto names = perch_dir_names();
  if (!names) return names.error();
  std::vector<std::pair<std::string, types::InfoJson>> out;
  for (auto& name : *names) {
    auto text = veskery::read_file(veskery::info_file(name), types::RECORD_LIMITS);
    // Only an Io error aborts the whole listing; any other read error skips just this perch.
    if (!text && text.error().kind == ErrorKind::Io) return text.error();
    if (!text || !utf8::is_valid(*text)) continue;
    auto record = types::parse_info_json(*text);
    if (!record || record->vesk_id != name) continue;
    out.emplace_back(std::move(name), std::move(record).value());
  }
  return out;
}

bool is_perch_online(std::string_view id) {
  if (!veskery::is_plain_component(id)) return false;
  std::error_code ec;
  // Without the ready file the perch is offline whatever its record says; an error from exists
  // also reads as offline.
  if (!fs::exists(veskery::ready_file(id), ec)) return false;
  auto record = types::read_info(veskery::info_file(id));
  if (!record) return false;
  // A numeric pid decides by whether that process lives; a pid with no number is taken as online.
  if (const auto pid = record->pid.number()) return process::is_process_alive(*pid);
  return true;
}

bool is_worker_perch(std::string_view id) {
  // rfind takes the last "-w": "a-w1-w22" leaves "22" and is a worker, "a-w1x" fails on the
  // digits, "-w3" fails because the prefix is empty, "a-w" because no digits follow.
  const auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  return is_ascii_digits(id.substr(at + 2));
}

std::optional<std::string> parse_remote_basename(std::string_view remote) {
  if (remote.empty()) return std::nullopt;
  std::string_view seg = remote;
  // Trace: "u@h:t/app.git" becomes "app.git" after the last '/', has no ':' left, then loses
  // ".git" to give "app"; "h:app" gives "app"; a remote ending in '/' leaves "" and so none.
  if (const auto slash = seg.rfind('/'); slash != std::string_view::npos) seg = seg.substr(slash + 1);
  if (const auto colon = seg.rfind(':'); colon != std::string_view::npos) seg = seg.substr(colon + 1);
  constexpr std::string_view kGit = ".git";
  // Only one ending is removed: "a.git.git" gives "a.git", and ".git" alone gives "" and so none.
  if (seg.size() >= kGit.size() && seg.substr(seg.size() - kGit.size()) == kGit) {
    seg.remove_suffix(kGit.size());
  }
  if (seg.empty()) return std::nullopt;
  return std::string(seg);
}

std::optional<std::string> git_origin_basename(const fs::path& dir) {
  // A spawn failure or a nonzero exit of git (no origin remote, no repository) gives none.
  auto out = subprocess::spawn_capture_no_inherit(
      "git", {"-C", dir.string(), "remote", "get-url", "origin"}, {});
  if (!out || out->exit_code != 0) return std::nullopt;
  // Output that is not UTF-8 is refused before it is trimmed and parsed.
  if (!utf8::is_valid(out->stdout)) return std::nullopt;
  return parse_remote_basename(strings::trim(out->stdout));
}

std::optional<std::string> find_repo_root_name(const fs::path& start) {
  std::error_code ec;
  // The start is made absolute and normalized so parent_path climbs real ancestors; a normalized
  // path ending in a separator has no filename, and the next step moves to the directory it names.
  fs::path dir = fs::absolute(start, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  for (;;) {
    // exists accepts ".git" as a directory or a file; an error from it counts as not found and the
    // climb goes on.
    if (fs::exists(dir / ".git", ec)) return unicode_name(dir);
    const fs::path up = dir.parent_path();
    // At the root parent_path returns the same path, so a start outside any repository ends here
    // with none.
    if (up == dir || up.empty()) return std::nullopt;
    dir = up;
  }
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<std::string> names;
  if (auto root = find_repo_root_name(cwd)) {
    names.push_back(*root);
    // The origin name is added only when it differs from the root folder's name, so the two
    // entries never repeat.
    if (auto origin = git_origin_basename(cwd); origin && *origin != *root) names.push_back(*origin);
    return names;
  }
  // Reached outside a repository and also when the root's folder name is not UTF-8; a current
  // directory that is a root yields no names.
  if (auto own = unicode_name(cwd)) names.push_back(*own);
  return names;
}

bool patch_record(std::string_view id, const std::function<void(json_file::Document&)>& change) {
  if (!veskery::is_plain_component(id)) return false;
  const fs::path path = veskery::info_file(id);
  auto text = veskery::read_file(path, types::RECORD_LIMITS);
  // The text must first pass the typed parser, so a record the typed readers refuse is never
  // rewritten; it is then parsed again as a generic object to keep keys the typed form drops.
  if (!text || !types::parse_info_json(*text).ok()) return false;
  auto parsed = json_file::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  ordered_json doc = std::move(*parsed);
  // The copy taken before the change lets an unchanged document skip the write.
  const ordered_json before = doc;
  change(doc);
  // Every session start refreshes the records: most find them already right.
  if (doc == before) return false;
  // True only when the write itself succeeded.
  return types::write_info_document(path, std::move(doc)).ok();
}

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
  // An empty list writes nothing.
  if (names.empty()) return;
  auto doc = read_record_object(id);
  if (!doc) return;
  ordered_json history = ordered_json::array();
  // A missing or non-array project_history starts as an empty array, and a non-array value is
  // replaced when the names are stored.
  if (const auto it = doc->find("project_history"); it != doc->end() && it->is_array()) history = *it;
  // When types::remember_project_names returns false the record is not written.
  if (!types::remember_project_names(history.get_ref<ordered_json::array_t&>(), names)) return;
  (*doc)["project_history"] = std::move(history);
  // Replaced through a rename: a reader never sees a half-written record.
  (void)types::write_info_document(veskery::info_file(id), std::move(*doc));
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
  const auto doc = read_record_object(id);
  if (!doc) return false;
  const auto it = doc->find("project_history");
  if (it == doc->end() || !it->is_array()) return false;
  // Only string entries are compared, byte for byte; other entries are skipped.
  for (const auto& v : *it) {
    if (v.is_string() && v.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// Each name reads the record from disk again; true at the first match, false for an empty list.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (perch_has_repo_history(id, name)) return true;
  }
  return false;
}

// The epoch is stored as decimal text through atomic_write_string, and a failed write is ignored.
void write_last_commune_epoch(std::string_view id, int64_t epoch) {
  if (!veskery::is_plain_component(id)) return;
  (void)veskery::atomic_write_string(veskery::last_commune_epoch_path(id), std::to_string(epoch));
}

// Stamps the cursor with the current time in seconds.
void bump_last_commune_epoch(std::string_view id) { write_last_commune_epoch(id, veskery::now_epoch_secs()); }

}  // namespace vesk::veskery_perches
