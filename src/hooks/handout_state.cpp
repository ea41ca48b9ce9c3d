/*
 * Reads and writes the perch's hand-out record as JSON, treating any missing or wrongly typed
 * value as absent rather than as an error. `read` turns the file into a `State` from its top-level
 * `progress`, its `unconfirmed` hand-out and its `blind` count. `write` emits the same keys back,
 * or removes the file when the state is empty. `field`, `progress_of`, `rows_of`, `at_of` and
 * `unconfirmed_of` each drop only the damaged value, or the object it makes unusable, so one bad
 * entry never spoils the whole record.
 */
#include "hooks/handout_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/veskery.hpp"

namespace vesk::handout_state {
namespace {

using nlohmann::ordered_json;

fs::path file_in(const fs::path& perch) { return veskery::hooks_handout_file_in(perch); }

// The value of `key` when it has the type asked for; none otherwise, so that
// a damaged record reads as one without that value.
template <class T>
std::optional<T> field(const ordered_json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->template get<bool>();
  } else if constexpr (std::is_signed_v<T>) {
    // nlohmann's is_number_integer is true for unsigned JSON integers too, so a positive row
    // parses either way; a float such as 7.0 is refused.
    if (it->is_number_integer()) return it->template get<T>();
  } else {
    // A negative number is refused here: "offset": -1 reads as none, and through value_or as 0.
    if (it->is_number_unsigned()) return it->template get<T>();
  }
  return std::nullopt;
}

std::optional<handout::Progress> progress_of(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  handout::Progress p;
  p.row = field<int64_t>(doc, "row").value_or(0);
  p.next = field<uint64_t>(doc, "next").value_or(0);
  p.of = field<uint64_t>(doc, "of").value_or(0);
  p.body_at = field<uint64_t>(doc, "body_at");
  p.raw = field<bool>(doc, "raw").value_or(false);
  // A part needs a positive row and a nonzero next; {"row":31} without next, or "row":0, reads as
  // no progress at all.
  if (p.row <= 0 || p.next == 0) return std::nullopt;
  return p;
}

ordered_json progress_json(const std::optional<handout::Progress>& progress) {
  // An absent progress is written as null, which progress_of reads back as none because null is
  // not an object.
  if (!progress) return nullptr;
  ordered_json doc{{"row", progress->row}, {"next", progress->next}, {"of", progress->of}};
  if (progress->body_at) doc["body_at"] = *progress->body_at;
  doc["raw"] = progress->raw;
  return doc;
}

std::vector<int64_t> rows_of(const ordered_json& doc) {
  std::vector<int64_t> rows;
  const auto it = doc.find("rows");
  if (it == doc.end() || !it->is_array()) return rows;
  // Non-integer entries are skipped and the rest keep their order: [7,"x",8] reads as [7,8].
  for (const auto& row : *it) {
    if (row.is_number_integer()) rows.push_back(row.get<int64_t>());
  }
  return rows;
}

At at_of(std::string_view name) {
  if (name == "prompt") return At::Prompt;
  if (name == "queued") return At::Queued;
  // An unknown or missing name reads as a tool call.
  return At::Tool;
}

const char* name_of(At at) {
  switch (at) {
    case At::Prompt:
      return "prompt";
    case At::Queued:
      return "queued";
    case At::Tool:
      break;
  }
  return "tool";
}

std::optional<Unconfirmed> unconfirmed_of(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Unconfirmed u;
  u.tag = field<std::string>(doc, "tag").value_or("");
  u.transcript = field<std::string>(doc, "transcript").value_or("");
  u.offset = field<uint64_t>(doc, "offset").value_or(0);
  u.prompt_id = field<std::string>(doc, "prompt_id").value_or("");
  u.session = field<std::string>(doc, "session").value_or("");
  u.rows = rows_of(doc);
  if (const auto it = doc.find("progress"); it != doc.end()) u.progress = progress_of(*it);
  // Only a prompt's hand-out is settled by its turn alone; anything else
  // needs the transcript's word.
  u.at = at_of(field<std::string>(doc, "at").value_or(""));
  u.ends = field<int64_t>(doc, "ends");
  // Without a tag or a transcript the whole hand-out is dropped, so its rows are no longer held.
  if (u.tag.empty() || u.transcript.empty()) return std::nullopt;
  return u;
}

}  // namespace

State read(const fs::path& perch) {
  const auto doc = json_file::read(file_in(perch), veskery::ReadLimits{MAX_RECORD_BYTES, false});
  // A missing, oversized (over MAX_RECORD_BYTES), unparsable or non-object file reads as the empty
  // State.
  if (!doc || !doc->is_object()) return {};
  State state;
  if (const auto it = doc->find("progress"); it != doc->end()) state.progress = progress_of(*it);
  if (const auto it = doc->find("unconfirmed"); it != doc->end()) state.unconfirmed = unconfirmed_of(*it);
  state.blind = field<uint32_t>(*doc, "blind").value_or(0);
  return state;
}

std::vector<int64_t> held_rows(const Unconfirmed& handout) {
  std::vector<int64_t> rows = handout.rows;
  // For example, rows [7,8] with progress on row 31 give [7,8,31]; duplicates are not removed.
  if (handout.progress) rows.push_back(handout.progress->row);
  return rows;
}

void write(const fs::path& perch, const State& state) {
  // Removal errors are ignored, so an already missing file is fine.
  if (state == State{}) {
    std::error_code ec;
    fs::remove(file_in(perch), ec);
    return;
  }
  ordered_json doc = ordered_json::object();
  if (state.progress) doc["progress"] = progress_json(state.progress);
  if (const auto& u = state.unconfirmed) {
    doc["unconfirmed"] = ordered_json{{"tag", u->tag},
                                      {"transcript", u->transcript},
                                      {"offset", u->offset},
                                      {"prompt_id", u->prompt_id},
                                      {"session", u->session},
                                      {"rows", u->rows},
                                      {"progress", progress_json(u->progress)},
                                      {"at", name_of(u->at)}};
    if (u->ends) doc["unconfirmed"]["ends"] = *u->ends;
  }
  // A zero count is left out and reads back as 0 through value_or.
  if (state.blind > 0) doc["blind"] = state.blind;
  // Losing the record costs a repeat, never a message: its rows stay pending
  // until it is settled, so it is not synced.
  (void)veskery::atomic_write_string(file_in(perch), doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace vesk::handout_state
