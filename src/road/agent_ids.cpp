#include "road/agent_ids.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "common/veskery.hpp"

namespace vesk::agent_ids {
namespace {

using nlohmann::ordered_json;

constexpr const char* kIsoPattern = "%Y-%m-%dT%H:%M:%SZ";

uint32_t read_version(const ordered_json& doc) {
  const auto it = doc.find("version");
  if (it == doc.end()) return 1;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>() & 0xFFFFFFFFu);
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint32_t>(static_cast<uint64_t>(it->get<int64_t>()) & 0xFFFFFFFFu);
  }
  return 1;
}

std::vector<AgentEntry> read_ids(const ordered_json& doc, const std::string& backfill) {
  std::vector<AgentEntry> out;
  const auto it = doc.find("ids");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& el : *it) {
    if (el.is_string()) {
      out.push_back({el.get<std::string>(), backfill});
      continue;
    }
    if (!el.is_object()) continue;
    const auto id = el.find("id");
    if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const auto active = el.find("last_active");
    const bool has_time = active != el.end() && active->is_string() &&
                          !active->get_ref<const std::string&>().empty();
    out.push_back({id->get<std::string>(), has_time ? active->get<std::string>() : backfill});
  }
  return out;
}

}  // namespace

AgentIdsState read_from(const fs::path& path, Malformed report) {
  AgentIdsState state;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return state;
  auto text = veskery::read_file(path);
  if (!text) return state;
  ordered_json doc;
  try {
    doc = ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    if (report == Malformed::Quiet) return state;
    std::fputs(fmt::format("[agent_ids] malformed JSON at {}: {} \xE2\x80\x94 treating as empty\n",
                           path.string(), e.what())
                   .c_str(),
               stderr);
    return state;
  }
  if (!doc.is_object()) {
    state.version = 1;
    return state;
  }
  state.version = read_version(doc);
  if (const auto lu = doc.find("last_used"); lu != doc.end() && lu->is_string()) {
    state.last_used = lu->get<std::string>();
  }
  state.ids = read_ids(doc, iso_from_system_time(path));
  return state;
}

std::string render(const AgentIdsState& state) {
  ordered_json doc = ordered_json::object();
  doc["version"] = 2;
  ordered_json ids = ordered_json::array();
  for (const auto& e : state.ids) {
    ordered_json entry = ordered_json::object();
    entry["id"] = e.id;
    entry["last_active"] = e.last_active;
    ids.push_back(std::move(entry));
  }
  doc["ids"] = std::move(ids);
  doc["last_used"] = state.last_used;
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status write_to(const fs::path& path, const AgentIdsState& state) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error(fmt::format("{}: {}", parent.string(), ec.message()), ErrorKind::Io);
  }
  return veskery::atomic_write_string(path, render(state));
}

void bump_to(const fs::path& path, std::string_view id, BumpKind kind) {
  AgentIdsState state = read_from(path);
  const std::string now = now_iso();
  bool found = false;
  for (auto& e : state.ids) {
    if (e.id == id) {
      e.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back({std::string(id), now});
  if (kind == BumpKind::Start || kind == BumpKind::Revive) state.last_used = std::string(id);
  state.version = 2;
  (void)write_to(path, state);
}

fs::path file_in(const fs::path& project_dir) {
  return veskery::project_claude_dir(project_dir) / "LIVE_AGENT_IDS.json";
}
fs::path default_path() { return file_in({}); }
AgentIdsState read(Malformed report) { return read_from(default_path(), report); }
void bump(std::string_view id, BumpKind kind) { bump_to(default_path(), id, kind); }

int64_t iso_to_epoch(std::string_view text) {
  const auto t = time::parse_rfc3339(text);
  return t ? *t : 0;
}

std::string now_iso() { return time::format_utc(veskery::now_epoch_secs(), kIsoPattern); }

std::string iso_from_system_time(const fs::path& path) {
  struct stat st {};
  int64_t secs = 0;
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) secs = st.st_mtim.tv_sec;
  return time::format_utc(secs, kIsoPattern);
}

}  // namespace vesk::agent_ids
