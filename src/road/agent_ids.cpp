/*
 * Keeps the project's list of agent ids in a JSON file: read_from, render, write_to, and bump_to,
 * which reads, changes one entry and writes back. read_from streams the text through StateReader,
 * a SAX handler that tracks container depth and the current key, and keeps only version, last_used
 * and the ids. Ids may be plain strings or objects with id and last_active. Entries without a time
 * take the file's modification time, and render always writes the version 2 object form.
 */
#include "road/agent_ids.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/json_sax.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"

namespace vesk::agent_ids {
namespace {

using nlohmann::ordered_json;

// Used by now_iso and iso_from_system_time, so every time written is UTC to the second with a
// trailing Z.
constexpr const char* kIsoPattern = "%Y-%m-%dT%H:%M:%SZ";

// Far more agents than any project has; a file with more keeps its newest
// (the last in file order, where new ids are appended).
constexpr std::size_t kMaxIds = 1000;
// Deeper than any form of the file; a deeper one is not read on.
constexpr int kMaxDepth = 32;

// Reads the file in one pass that keeps only the state: a file of any shape
// (millions of keys, deep nesting) costs linear time, where a document of
// order-keeping objects would cost quadratic time. A key given twice counts
// as its last value, as in a parsed document. Entries without a time get the
// empty text, for the caller to fill.
class StateReader : public json_sax::ScalarsAlike {
 public:
  AgentIdsState state;
  std::deque<AgentEntry> ids;
  std::string error;

  // A file that names no version, or gives one that is not a usable number, reads as version 1;
  // value_begins restores this same default.
  StateReader() { state.version = 1; }

  bool number_integer(number_integer_t v) override {
    const bool version = top_value(Key::Version);
    value_begins();
    // A negative version keeps the default of 1; a larger value keeps only its low 32 bits, so
    // 4294967298 reads as 2.
    if (version && v >= 0) state.version = static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    const bool version = top_value(Key::Version);
    value_begins();
    if (version) state.version = static_cast<uint32_t>(v & 0xFFFFFFFFu);
    return true;
  }

  bool string(string_t& val) override {
    if (in_ids()) {
      // A bare string in the ids array is a whole entry with that id and no time.
      keep(AgentEntry{std::move(val), {}});
      return true;
    }
    if (in_entry()) {
      if (entry_key_ == EntryKey::Id) entry_.id = std::move(val);
      if (entry_key_ == EntryKey::LastActive) entry_.last_active = std::move(val);
      // The key is used up by its value, so the value's own later parts cannot set id or
      // last_active.
      entry_key_ = EntryKey::Other;
      return true;
    }
    const bool last_used = top_value(Key::LastUsed);
    value_begins();
    if (last_used) state.last_used = std::move(val);
    return true;
  }

  bool key(string_t& val) override {
    // Keys are classified only at the root object's top level or directly inside an entry; keys
    // inside any other nesting are ignored.
    if (root_object_ && depth_ == 1) {
      key_ = val == "version" ? Key::Version : val == "last_used" ? Key::LastUsed : val == "ids" ? Key::Ids : Key::Other;
    } else if (in_entry()) {
      entry_key_ = val == "id" ? EntryKey::Id : val == "last_active" ? EntryKey::LastActive : EntryKey::Other;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      root_object_ = true;
      return open();
    }
    // The entry's depth is recorded after open() so that in_entry matches only this object's own
    // keys, not those of objects nested in it.
    if (in_ids()) {
      entry_ = AgentEntry{};
      entry_key_ = EntryKey::Other;
      if (!open()) return false;
      entry_depth_ = depth_;
      return true;
    }
    // An object given as the value of a known key clears that key: for "last_used": {} the result
    // is an empty last_used.
    value_begins();
    return open();
  }
  bool start_array(std::size_t) override {
    // The array counts as the ids list only when it is the value of the top-level ids key.
    // value_begins first drops ids gathered from an earlier ids key, so the last one wins.
    if (top_value(Key::Ids)) {
      value_begins();
      if (!open()) return false;
      ids_depth_ = depth_;
      return true;
    }
    value_begins();
    return open();
  }
  bool end_object() override {
    if (depth_ == entry_depth_) {
      entry_depth_ = 0;
      // An entry object without a non-empty id string is dropped.
      if (!entry_.id.empty()) keep(std::move(entry_));
    }
    return close();
  }
  bool end_array() override {
    if (depth_ == ids_depth_) ids_depth_ = 0;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = json_file::parser_error_text(ex);
    // Returning false stops the parse, and sax_parse then returns false, so read_from reports this
    // error text.
    return false;
  }

 private:
  enum class Key { Other, Version, LastUsed, Ids };
  enum class EntryKey { Other, Id, LastActive };

  int depth_ = 0;  // containers open
  bool root_object_ = false;
  Key key_ = Key::Other;
  int ids_depth_ = 0;    // the ids array's depth while it is open
  int entry_depth_ = 0;  // an entry object's depth while it is open
  AgentEntry entry_;
  EntryKey entry_key_ = EntryKey::Other;

  bool top_value(Key k) const { return root_object_ && depth_ == 1 && key_ == k; }

  // Any other scalar that reaches here only clears what its key held before.
  bool scalar() override { return value_begins(); }
  bool in_ids() const { return ids_depth_ != 0 && depth_ == ids_depth_; }
  bool in_entry() const { return entry_depth_ != 0 && depth_ == entry_depth_; }

  // Any value replaces what an earlier value of the same key gave; what only
  // a string or a number may give is set by the caller afterwards.
  bool value_begins() {
    // With {"last_used":"a","last_used":5}, the 5 clears "a" and sets nothing, so last_used reads
    // empty.
    if (root_object_ && depth_ == 1) {
      if (key_ == Key::Version) state.version = 1;
      if (key_ == Key::LastUsed) state.last_used.clear();
      if (key_ == Key::Ids) ids.clear();
      key_ = Key::Other;
    } else if (in_entry()) {
      if (entry_key_ == EntryKey::Id) entry_.id.clear();
      if (entry_key_ == EntryKey::LastActive) entry_.last_active.clear();
      entry_key_ = EntryKey::Other;
    }
    return true;
  }

  void keep(AgentEntry entry) {
    ids.push_back(std::move(entry));
    // The 1001st entry pushes out the oldest, so the last 1000 in file order survive.
    if (ids.size() > kMaxIds) ids.pop_front();
  }

  bool open() {
    // The depth is raised before the check, so the 33rd nested container fails. No close()
    // follows, because the parse stops.
    if (++depth_ > kMaxDepth) {
      error = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

}  // namespace

AgentIdsState read_from(const fs::path& path, Malformed report) {
  std::error_code ec;
  // A path that is missing, or whose status cannot be read, is the empty state without any
  // warning. A symlink counts as present, even a dangling one.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto text = veskery::read_file(path);
  if (!text) return {};
  StateReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(*text, &reader);
  } catch (const nlohmann::json::exception& e) {
    // sax_parse can also throw; the throw joins the same path as a false return.
    reader.error = json_file::parser_error_text(e);
  }
  if (!parsed) {
    if (report == Malformed::Warn) {
      std::fputs(fmt::format("[agent_ids] malformed JSON at {}: {} \xE2\x80\x94 treating as empty\n", path.string(),
                             reader.error)
                     .c_str(),
                 stderr);
    }
    return {};
  }
  AgentIdsState state = std::move(reader.state);
  // The modification time is read at most once and shared by every entry without a time.
  std::optional<std::string> backfill;
  for (auto& entry : reader.ids) {
    if (entry.last_active.empty()) {
      if (!backfill) backfill = iso_from_system_time(path);
      entry.last_active = *backfill;
    }
    state.ids.push_back(std::move(entry));
  }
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
  // With the replace handler, invalid UTF-8 in an id is written as U+FFFD instead of making dump
  // throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status write_to(const fs::path& path, const AgentIdsState& state) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // create_directories succeeds when the directories already exist.
    fs::create_directories(parent, ec);
    if (ec) return Error(fmt::format("{}: {}", parent.string(), ec.message()), ErrorKind::Io);
  }
  return veskery::atomic_write_string(path, render(state));
}

void bump_to(const fs::path& path, std::string_view id, BumpKind kind) {
  // A malformed file reads as empty (with a warning), so the write below leaves only this id in
  // the file.
  AgentIdsState state = read_from(path);
  const std::string now = now_iso();
  bool found = false;
  for (auto& e : state.ids) {
    // Only the first entry with this id is refreshed; any later duplicates keep their times.
    if (e.id == id) {
      e.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back({std::string(id), now});
  // ReAttach, Commune and EchoCommune only refresh the time and leave last_used alone.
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
  // 0 stands for both unparsable text and the epoch itself.
  return t ? *t : 0;
}

std::string now_iso() { return time::format_utc(veskery::now_epoch_secs(), kIsoPattern); }

std::string iso_from_system_time(const fs::path& path) {
  struct stat st {};
  int64_t secs = 0;
  // A failed stat, or a time at or before the epoch, gives 0, which formats as
  // 1970-01-01T00:00:00Z.
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) secs = st.st_mtim.tv_sec;
  return time::format_utc(secs, kIsoPattern);
}

}  // namespace vesk::agent_ids
