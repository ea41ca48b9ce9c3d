// The little a Psyche wrapper hands to its successor when a newer installed
// version takes over: which Claude session to resume, the generation, when
// the session was last started fresh, and the executable the successor was
// started as. Written once by the exiting wrapper, read and removed once by
// the successor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::wrapper_state {

namespace fs = std::filesystem;

struct WrapperHandoffState {
  std::string session_uuid;
  uint32_t gen = 0;
  int64_t last_fresh_launch_epoch = 0;
  // The handoff target the successor was started through. A successor that
  // finds this very target again is looking at itself (a launcher script
  // that runs it): it never hands off to it. Empty: not known.
  std::string handoff_target;
  bool operator==(const WrapperHandoffState&) const = default;
};

// Pretty-printed JSON, keys in field order, no trailing newline; the
// handoff target only when there is one.
std::string serialize(const WrapperHandoffState& state);
// The object form (unknown keys ignored; each of the three keys exactly once;
// numbers within their field's range; the handoff target when it is text) or
// an array of the three values.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Replaces the file atomically: a reader sees the old file or the new one.
Status write_atomic(const fs::path& target, const WrapperHandoffState& state);
// The state, or none when the file is missing, unreadable or malformed. A file
// that could be read is removed either way, so a bad one disturbs one start only.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

}  // namespace vesk::wrapper_state
