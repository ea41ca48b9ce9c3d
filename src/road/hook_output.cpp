#include "road/hook_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/json_sax.hpp"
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
// 32 entries of a session id and a perch id take a few kilobytes; a larger
// cache is damaged, and every hook reads it.
constexpr veskery::ReadLimits CACHE_LIMITS{64 * 1024, false};

// (session id, perch id), oldest first.
using CacheEntries = std::vector<std::pair<std::string, std::string>>;

// Reads the cache object in one pass and keeps its newest kMaxCacheEntries
// entries only: a hook reads it twice on every prompt, and a damaged cache of
// thousands of keys must cost no more than a sound one, in time or in
// memory. A key named again keeps its place and takes the later value; one
// whose value is no text is no entry.
class CacheReader : public json_sax::ScalarsAlike {
 public:
  bool string(string_t& v) override {
    if (depth_ != 1) return true;
    if (const auto it = find(key_); it != entries.end()) {
      it->second = std::move(v);
      return true;
    }
    entries.emplace_back(std::move(key_), std::move(v));
    if (entries.size() > kMaxCacheEntries) entries.erase(entries.begin());
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && forget() && open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  CacheEntries entries;

 private:
  CacheEntries::iterator find(std::string_view session) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == session; });
  }
  // A value that is no text: the key has no perch.
  bool forget() {
    if (depth_ != 1) return true;
    if (const auto it = find(key_); it != entries.end()) entries.erase(it);
    return true;
  }
  bool scalar() override { return depth_ > 0 && forget(); }
  bool open() {
    if (depth_ == 1) forget();
    if (static_cast<size_t>(depth_) >= json_file::MAX_DEPTH) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// The cache file: one JSON object mapping a session id to a perch id, oldest
// first. Anything else reads as an empty cache.
CacheEntries read_cache() {
  auto text = veskery::read_file(veskery::session_cache_file(), CACHE_LIMITS);
  if (!text) return {};
  CacheReader reader;
  if (!nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) return {};
  return std::move(reader.entries);
}

void write_cache(const CacheEntries& cache) {
  ordered_json doc = ordered_json::object();
  for (const auto& [session, perch] : cache) doc[session] = perch;
  (void)veskery::atomic_write_string(veskery::session_cache_file(),
                                     doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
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
  for (auto& [session, perch_id] : read_cache()) {
    if (session != session_id) continue;
    if (!confirms(perch_id, session_id)) return std::nullopt;
    return std::move(perch_id);
  }
  return std::nullopt;
}

// Records (or, with no perch, forgets) the answer for a session. A perch has
// one session, so older entries naming the same perch go.
void remember(std::string_view session_id, const std::optional<std::string>& perch_id) {
  const auto old = read_cache();
  CacheEntries fresh;
  for (const auto& entry : old) {
    if (entry.first == session_id || (perch_id && entry.second == *perch_id)) continue;
    fresh.push_back(entry);
  }
  if (perch_id) {
    if (fresh.size() == kMaxCacheEntries) fresh.erase(fresh.begin());
    fresh.emplace_back(session_id, *perch_id);
  }
  if (fresh != old) write_cache(fresh);
}

// Orders candidates: a record under `session` first, then a live Self, then
// by name, so that every lookup takes the same one of several.
bool better(const PerchEntry& a, const PerchEntry& b, std::string_view session) {
  const bool a_session = !session.empty() && a.second.session_id == session;
  const bool b_session = !session.empty() && b.second.session_id == session;
  if (a_session != b_session) return a_session;
  const bool a_live = a.second.state == types::PerchState::Live;
  const bool b_live = b.second.state == types::PerchState::Live;
  if (a_live != b_live) return a_live;
  return a.first < b.first;
}

std::vector<PerchEntry> ranked(std::vector<PerchEntry> entries, std::string_view session) {
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return better(a, b, session); });
  return entries;
}

template <class Keep>
std::vector<PerchEntry> select(const std::vector<PerchEntry>& from, Keep keep) {
  std::vector<PerchEntry> out;
  for (const auto& entry : from) {
    if (keep(entry.second)) out.push_back(entry);
  }
  return out;
}

std::vector<PerchEntry> under_session(std::string_view session_id, PerchLookup& lookup) {
  const auto& perches = lookup.self_perches();
  if (!perches) return {};
  return ranked(select(*perches, [&](const types::InfoJson& r) { return r.session_id == session_id; }), session_id);
}

std::vector<PerchEntry> owned_by_host(PerchLookup& lookup, std::string_view prefer_session) {
  const auto& perches = lookup.self_perches();
  const auto& host = lookup.host();
  if (!perches || !host) return {};
  return ranked(select(*perches, [&](const types::InfoJson& r) { return lookup.owns(r); }), prefer_session);
}

std::optional<std::string> scan_by_session(std::string_view session_id, PerchLookup& lookup) {
  auto found = under_session(session_id, lookup);
  if (found.empty()) return std::nullopt;
  return std::move(found.front().first);
}

// A CLAUDE_PID that names a process: decimal, 1..INT32_MAX, alive.
std::optional<uint32_t> claude_pid() {
  const char* text = std::getenv("CLAUDE_PID");
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('+')) return std::nullopt;
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  if (!process::is_process_alive(pid)) return std::nullopt;
  return pid;
}

bool present_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Takes an ended perch back: `ready` again, then the marker gone.
void take_back(std::string_view perch_id) {
  const fs::path dir = veskery::perch_dir(perch_id);
  const fs::path marker = veskery::session_ended_file_in(dir);
  if (!present_at(marker) || present_at(veskery::ready_file_in(dir))) return;
  const int fd = ::open(veskery::ready_file_in(dir).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::close(fd);
  std::error_code ec;
  fs::remove(marker, ec);
}

// The record of a self perch whose record names its directory, or none.
std::optional<types::InfoJson> self_record_of(std::string_view name) {
  auto record = types::read_info(veskery::info_file(name));
  if (!record || !is_self_state(record->state)) return std::nullopt;
  // A record that names another id (a copied directory) would answer for the
  // original perch: it is no answer at all.
  if (record->vesk_id != name) return std::nullopt;
  return record;
}

// The record of a self perch with a `ready` file, or none.
std::optional<types::InfoJson> self_record(std::string_view name) {
  std::error_code ec;
  if (!fs::exists(veskery::ready_file(name), ec)) return std::nullopt;
  return self_record_of(name);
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

std::optional<uint32_t> host_pid() {
  if (auto pid = claude_pid()) return pid;
  return process::get_parent_pid();
}

std::optional<process::Identity> host() {
  const auto pid = host_pid();
  if (!pid) return std::nullopt;
  return process::identity_of(*pid);
}

bool is_owned_by(const types::InfoJson& record, const std::optional<process::Identity>& host, OwnerMatch match) {
  if (!host || record.parent_pid != host->pid) return false;
  if (!record.parent_start_time) return match == OwnerMatch::PidWhereNoStartTime;
  return record.parent_start_time == host->start_time;
}

bool is_held_elsewhere(const types::InfoJson& record, const std::optional<process::Identity>& host) {
  const auto owner = process::owner_of(record);
  return owner && !is_owned_by(record, host, OwnerMatch::PidWhereNoStartTime) && process::is_alive(*owner);
}

const std::optional<std::vector<PerchEntry>>& PerchLookup::self_perches() {
  if (!perches_) perches_ = list_self_perches();
  return *perches_;
}

const std::vector<PerchEntry>& PerchLookup::ended_perches() {
  if (ended_) return *ended_;
  ended_.emplace();
  auto names = veskery_perches::perch_dir_names();
  if (!names) return *ended_;
  for (auto& name : *names) {
    const fs::path dir = veskery::perch_dir(name);
    if (!present_at(veskery::session_ended_file_in(dir)) || present_at(veskery::ready_file_in(dir))) continue;
    if (auto record = self_record_of(name)) ended_->emplace_back(std::move(name), std::move(*record));
  }
  return *ended_;
}

const std::optional<process::Identity>& PerchLookup::host() {
  if (!host_) host_ = hook_output::host();
  return *host_;
}

bool PerchLookup::owns(const types::InfoJson& record) { return is_owned_by(record, host(), match_); }

bool PerchLookup::held_elsewhere(const types::InfoJson& record) { return is_held_elsewhere(record, host()); }

void PerchLookup::reread(std::string_view perch_id) {
  const auto same = [&](const auto& e) { return e.first == perch_id; };
  if (ended_) std::erase_if(*ended_, same);
  if (!perches_ || !*perches_) return;
  auto& perches = **perches_;
  std::erase_if(perches, same);
  if (auto record = self_record(perch_id)) perches.emplace_back(std::string(perch_id), std::move(*record));
}

void PerchLookup::patch_session_id(std::string_view perch_id, std::string_view session_id) {
  hook_output::patch_session_id(perch_id, session_id);
  reread(perch_id);
}

void PerchLookup::relink(std::string_view perch_id, const SessionLink& link) {
  if (!veskery::is_plain_component(perch_id)) return;
  const auto before = types::read_info(veskery::info_file(perch_id));
  const bool new_owner = link.owner && before && !is_owned_by(*before, link.owner, match_);
  (void)veskery_perches::patch_record(perch_id, [&](ordered_json& doc) {
    doc["session_id"] = link.session_id;
    if (link.transcript_path) doc["transcript_path"] = *link.transcript_path;
    if (link.owner) {
      doc["parent_pid"] = link.owner->pid;
      if (link.owner->start_time) {
        doc["parent_start_time"] = *link.owner->start_time;
      } else {
        doc.erase("parent_start_time");
      }
    }
    // The old host's listener went with it.
    const auto pid = doc.find("pid");
    if (new_owner && pid != doc.end() && pid->is_number_unsigned() &&
        !process::is_process_alive(pid->get<uint32_t>())) {
      *pid = "BUSY";
    }
  });
  take_back(perch_id);
  reread(perch_id);
}

std::vector<PerchEntry> session_perches(std::string_view session_id, PerchLookup& lookup) {
  auto found = under_session(session_id, lookup);
  for (const auto& entry : lookup.ended_perches()) {
    if (entry.second.session_id == session_id) found.push_back(entry);
  }
  if (found.empty()) return owned_by_host(lookup, session_id);
  return ranked(std::move(found), session_id);
}

std::optional<std::string> find_perch_by_parent_pid() {
  PerchLookup lookup;
  return find_perch_by_parent_pid(lookup);
}

std::optional<std::string> find_perch_by_parent_pid(PerchLookup& lookup, std::string_view prefer_session) {
  auto owned = owned_by_host(lookup, prefer_session);
  if (owned.empty()) return std::nullopt;
  return std::move(owned.front().first);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  PerchLookup lookup;
  return find_perch_by_session(session_id, lookup);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id, PerchLookup& lookup) {
  if (auto hit = cached_perch(session_id)) return hit;
  auto found = scan_by_session(session_id, lookup);
  if (!found) {
    // The session moved for the whole host process: its perches go with it.
    const auto owned = owned_by_host(lookup, session_id);
    for (const auto& [id, record] : owned) lookup.patch_session_id(id, session_id);
    if (!owned.empty()) found = owned.front().first;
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

std::optional<std::string> cached_perch_by_session(std::string_view session_id) { return cached_perch(session_id); }

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  (void)veskery_perches::patch_record(perch_id,
                                      [&](ordered_json& doc) { doc["session_id"] = std::string(session_id); });
}

void clear_session_cache() {
  std::error_code ec;
  fs::remove(veskery::session_cache_file(), ec);
}

}  // namespace vesk::hook_output
