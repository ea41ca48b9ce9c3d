/*
 * Stores the state one wrapper hands to its successor as JSON and reads it back. serialize writes
 * an ordered object; parse accepts that object or a bare three-value array, after
 * parse_counting_keys has rejected any text that repeats one of the known keys and from_values has
 * checked each field's type and range. The exiting wrapper calls write_atomic, and the successor
 * calls load_and_delete once. load_and_delete removes any file it could read or found over the
 * size cap, so a damaged file is not read again.
 */
#include "live/wrapper/wrapper_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "common/veskery.hpp"

namespace vesk::wrapper_state {
namespace {

using json = json_file::Document;

// parse relies on this order: KEYS[0], KEYS[1] and KEYS[2] are passed to from_values as uuid, gen
// and epoch.
constexpr const char* KEYS[] = {"session_uuid", "gen", "last_fresh_launch_epoch"};
constexpr const char* TARGET_KEY = "handoff_target";
// The state is a few numbers, a UUID and a path: a larger file is damaged.
constexpr veskery::ReadLimits STATE_LIMITS{64 * 1024, false};

// A file that names one of its keys twice is ambiguous: it is no state at all.
std::optional<json> parse_counting_keys(std::string_view text) {
  auto parsed = json_file::parse_noting_repeats(text);
  if (!parsed) return std::nullopt;
  for (const auto& key : parsed->repeated_root_keys) {
    // Only a repeated known key rejects the file; an unknown key given twice is ignored like any
    // other unknown key.
    if (key == TARGET_KEY || std::find(std::begin(KEYS), std::end(KEYS), key) != std::end(KEYS)) return std::nullopt;
  }
  return std::move(parsed->doc);
}

std::optional<WrapperHandoffState> from_values(const json& uuid, const json& gen, const json& epoch) {
  if (!uuid.is_string()) return std::nullopt;
  // gen must be a non-negative integer that fits in 32 bits: 4294967295 passes, while 4294967296,
  // -1 and 1.5 fail.
  if (!gen.is_number_unsigned() || gen.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  // epoch may be negative, but an unsigned value above INT64_MAX would wrap in get<int64_t>, so it
  // is refused. A float fails both branches.
  if (epoch.is_number_unsigned()) {
    if (epoch.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  } else if (!epoch.is_number_integer()) {
    return std::nullopt;
  }
  return WrapperHandoffState{uuid.get<std::string>(), static_cast<uint32_t>(gen.get<uint64_t>()),
                             epoch.get<int64_t>(), {}};
}

}  // namespace

std::string serialize(const WrapperHandoffState& state) {
  nlohmann::ordered_json j;
  j["session_uuid"] = state.session_uuid;
  j["gen"] = state.gen;
  j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  // An empty target is left out, and parse leaves a missing target empty, so empty round-trips.
  if (!state.handoff_target.empty()) j[TARGET_KEY] = state.handoff_target;
  return j.dump(2);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  auto parsed = parse_counting_keys(text);
  if (!parsed) return std::nullopt;
  const json& j = *parsed;
  // The array form carries no handoff target, and any length other than three is refused.
  if (j.is_array()) {
    if (j.size() != 3) return std::nullopt;
    return from_values(j[0], j[1], j[2]);
  }
  if (!j.is_object()) return std::nullopt;
  for (const char* k : KEYS) {
    if (!j.contains(k)) return std::nullopt;
  }
  auto state = from_values(j.at(KEYS[0]), j.at(KEYS[1]), j.at(KEYS[2]));
  // A target that is not text is ignored rather than spoiling otherwise valid state, and it is
  // attached only when the three values passed.
  if (auto target = j.find(TARGET_KEY); state && target != j.end() && target->is_string()) {
    state->handoff_target = target->get<std::string>();
  }
  return state;
}

Status write_atomic(const fs::path& target, const WrapperHandoffState& state) {
  return veskery::atomic_write_string(target, serialize(state));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = veskery::read_file(path, STATE_LIMITS);
  // A file over the cap is damaged: consumed as a malformed one is.
  if (!text && text.error().kind != ErrorKind::InvalidData) return std::nullopt;
  auto state = text ? parse(*text) : std::nullopt;
  ::unlink(path.c_str());
  return state;
}

}  // namespace vesk::wrapper_state
