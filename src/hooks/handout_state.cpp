#include "hooks/handout_state.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/veskery.hpp"

namespace vesk::handout_state {
namespace {

using nlohmann::ordered_json;

// The record is a few hundred bytes; anything far larger is not ours.
constexpr size_t MAX_RECORD_BYTES = 64 * 1024;

fs::path file_in(const fs::path& perch) { return veskery::hooks_handout_file_in(perch); }

std::optional<handout::Progress> progress_of(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto row = doc.value("row", int64_t{0});
  const auto next = doc.value("next", size_t{0});
  if (row <= 0 || next == 0) return std::nullopt;
  return handout::Progress{row, next};
}

ordered_json progress_json(const std::optional<handout::Progress>& progress) {
  if (!progress) return nullptr;
  return ordered_json{{"row", progress->row}, {"next", progress->next}};
}

std::optional<Unconfirmed> unconfirmed_of(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Unconfirmed u;
  u.tag = doc.value("tag", std::string());
  u.transcript = doc.value("transcript", std::string());
  u.offset = doc.value("offset", uint64_t{0});
  u.prompt_id = doc.value("prompt_id", std::string());
  u.rows = doc.value("rows", std::vector<int64_t>{});
  if (const auto it = doc.find("progress"); it != doc.end()) u.progress = progress_of(*it);
  if (u.tag.empty() || u.transcript.empty()) return std::nullopt;
  return u;
}

}  // namespace

State read(const fs::path& perch) {
  const auto text = veskery::read_file(file_in(perch), {MAX_RECORD_BYTES, false});
  if (!text) return {};
  State state;
  try {
    const auto doc = ordered_json::parse(*text);
    if (!doc.is_object()) return {};
    if (const auto it = doc.find("progress"); it != doc.end()) state.progress = progress_of(*it);
    if (const auto it = doc.find("unconfirmed"); it != doc.end()) state.unconfirmed = unconfirmed_of(*it);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return state;
}

void write(const fs::path& perch, const State& state) {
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
                                      {"rows", u->rows},
                                      {"progress", progress_json(u->progress)}};
  }
  // Losing the record costs a repeat, never a message: its rows stay pending
  // until it is settled, so it is not synced.
  (void)veskery::atomic_write_string(file_in(perch), doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace vesk::handout_state
