// The messages a Psyche set aside unanswered: `dead-letters/` in its perch,
// one JSON file each, {"message": text, "reason": why, "set_aside": time},
// named by the queue's seq and the epoch, so their names sort as they came.
// At most MAX_DEAD_LETTERS files and MAX_DEAD_BYTES are kept: past either
// bound the oldest go, so that a flood of messages to a full queue cannot
// fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vesk::wrapper::dead_letters {

namespace fs = std::filesystem;

inline constexpr size_t MAX_DEAD_LETTERS = 1000;
inline constexpr uint64_t MAX_DEAD_BYTES = 256ULL * 1024 * 1024;

// The dead letters set aside in a Psyche's perch: (message, reason), oldest first.
std::vector<std::pair<std::string, std::string>> read(const fs::path& perch);

// The file of the dead letter of queue seq `seq`, set aside now.
fs::path file_for(const fs::path& perch, uint64_t seq);
// Writes a dead letter whole to its file.
Status write(const fs::path& file, std::string_view message, std::string_view why);
// The highest seq below `bound` that a dead letter of the perch is named
// with (0: none): a new one never takes an old one's name.
uint64_t highest_seq_below(const fs::path& perch, uint64_t bound);
// Removes the oldest while more, or more bytes, than kept; `log` hears how many.
void trim(const fs::path& perch, const std::function<void(const std::string&)>& log);

}  // namespace vesk::wrapper::dead_letters
