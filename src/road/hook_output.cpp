#include "road/hook_output.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "common/veskery.hpp"
#include "road/veskery_perches.hpp"

namespace vesk::hook_output {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The cache remembers only recent sessions; an older one costs a scan.
constexpr size_t kMaxCacheEntries = 32;

// The cache file: one JSON object mapping a session id to a perch id, oldest
// first. Anything else reads as an empty cache.
ordered_json read_cache() {
  auto text = veskery::read_file(veskery::session_cache_file(), veskery::OWN_FILE);
  if (!text) return ordered_json::object();
  try {
    auto doc = ordered_json::parse(*text);
    if (doc.is_object()) return doc;
  } catch (const nlohmann::json::exception&) {
  }
  return ordered_json::object();
}

void write_cache(const ordered_json& cache) {
  (void)veskery::atomic_write_string(veskery::session_cache_file(),
                                     cache.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// A cache entry is only a hint: it counts when the perch it names is, right
// now, a self perch whose record carries this very session id.
bool confirms(std::string_view perch_id, std::string_view session_id) {
  if (!veskery::is_plain_component(perch_id)) return false;
  std::error_code ec;
  if (!fs::exists(veskery::ready_file(perch_id), ec)) return false;
  const auto record = types::read_info(veskery::info_file(perch_id));
  return record && record->vesk_id == perch_id && record->session_id == session_id &&
         is_self_state(record->state);
}

std::optional<std::string> cached_perch(std::string_view session_id) {
  const auto cache = read_cache();
  const auto it = cache.find(std::string(session_id));
  if (it == cache.end() || !it->is_string()) return std::nullopt;
  std::string perch_id = it->get<std::string>();
  if (!confirms(perch_id, session_id)) return std::nullopt;
  return perch_id;
}

// Records (or, with no perch, forgets) the answer for a session. A perch has
// one session, so older entries naming the same perch go.
void remember(std::string_view session_id, const std::optional<std::string>& perch_id) {
  const auto old = read_cache();
  ordered_json fresh = ordered_json::object();
  for (const auto& [key, value] : old.items()) {
    if (key == session_id || !value.is_string()) continue;
    if (perch_id && value.get_ref<const std::string&>() == *perch_id) continue;
    fresh[key] = value;
  }
  if (perch_id) fresh[std::string(session_id)] = *perch_id;
  while (fresh.size() > kMaxCacheEntries) fresh.erase(fresh.begin());
  if (fresh != old) write_cache(fresh);
}

std::optional<std::string> scan_by_session(std::string_view session_id, PerchLookup& lookup) {
  const auto& perches = lookup.self_perches();
  if (!perches) return std::nullopt;
  for (const auto& [id, record] : *perches) {
    if (record.session_id == session_id) return id;
  }
  return std::nullopt;
}

// The record of a self perch with a `ready` file, or none.
std::optional<types::InfoJson> self_record(std::string_view name) {
  std::error_code ec;
  if (!fs::exists(veskery::ready_file(name), ec)) return std::nullopt;
  auto record = types::read_info(veskery::info_file(name));
  if (!record || !is_self_state(record->state)) return std::nullopt;
  // A record that names another id (a copied directory) would answer for the
  // original perch: it is no answer at all.
  if (record->vesk_id != name) return std::nullopt;
  return record;
}

}  // namespace

bool is_self_state(types::PerchState s) {
  return s != types::PerchState::Psyche && s != types::PerchState::Spine && s != types::PerchState::Touch;
}

std::optional<std::vector<PerchEntry>> list_self_perches() {
  auto names = veskery_perches::perch_dir_names();
  if (!names) return std::nullopt;
  std::vector<PerchEntry> out;
  for (auto& name : *names) {
    if (auto record = self_record(name)) out.emplace_back(std::move(name), std::move(*record));
  }
  return out;
}

const std::optional<std::vector<PerchEntry>>& PerchLookup::self_perches() {
  if (!perches_) perches_ = list_self_perches();
  return *perches_;
}

std::optional<uint32_t> PerchLookup::parent_pid() {
  if (!parent_pid_) parent_pid_ = process::get_parent_pid();
  return *parent_pid_;
}

void PerchLookup::patch_session_id(std::string_view perch_id, std::string_view session_id) {
  hook_output::patch_session_id(perch_id, session_id);
  if (!perches_ || !*perches_) return;
  auto& perches = **perches_;
  const auto it = std::find_if(perches.begin(), perches.end(), [&](const auto& e) { return e.first == perch_id; });
  if (it == perches.end()) return;
  if (auto record = self_record(perch_id)) {
    it->second = std::move(*record);
  } else {
    perches.erase(it);
  }
}

std::optional<std::string> find_perch_by_parent_pid() {
  PerchLookup lookup;
  return find_perch_by_parent_pid(lookup);
}

std::optional<std::string> find_perch_by_parent_pid(PerchLookup& lookup) {
  const auto& perches = lookup.self_perches();
  if (!perches) return std::nullopt;
  const auto ppid = lookup.parent_pid();
  if (!ppid) return std::nullopt;
  for (const auto& [id, record] : *perches) {
    if (record.parent_pid && *record.parent_pid == *ppid) return id;
  }
  return std::nullopt;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  PerchLookup lookup;
  return find_perch_by_session(session_id, lookup);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id, PerchLookup& lookup) {
  if (auto hit = cached_perch(session_id)) return hit;
  auto found = scan_by_session(session_id, lookup);
  if (!found) {
    found = find_perch_by_parent_pid(lookup);
    if (found) lookup.patch_session_id(*found, session_id);
  }
  remember(session_id, found);
  return found;
}

std::optional<std::string> lookup_perch_by_session(std::string_view session_id) {
  PerchLookup lookup;
  return lookup_perch_by_session(session_id, lookup);
}

std::optional<std::string> lookup_perch_by_session(std::string_view session_id, PerchLookup& lookup) {
  if (auto hit = cached_perch(session_id)) return hit;
  auto found = scan_by_session(session_id, lookup);
  if (found) remember(session_id, found);
  return found;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (!veskery::is_plain_component(perch_id)) return;
  const fs::path path = veskery::info_file(perch_id);
  auto text = veskery::read_file(path, veskery::OWN_FILE);
  if (!text || !types::parse_info_json(*text).ok()) return;
  ordered_json doc;
  try {
    doc = ordered_json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!doc.is_object()) return;
  // Every session start refreshes the record: most find it already right.
  if (auto it = doc.find("session_id"); it != doc.end() && it->is_string() && *it == session_id) return;
  doc["session_id"] = std::string(session_id);
  (void)veskery::atomic_write_string(path, doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void clear_session_cache() {
  std::error_code ec;
  fs::remove(veskery::session_cache_file(), ec);
}

}  // namespace vesk::hook_output
