// Fork: a new live agent whose Psyche starts from a copy of another agent's
// stored context and memory. Only those two files are copied; the new agent
// is then started like `live start`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vesk::live::fork {

// The checks, in order, each failure one tagged line: INVALID_SRC:,
// INVALID_NEW_ID:, INVALID_FORK:, COLLISION: (a perch, or a stored context or
// memory under the new id), NO_CONTEXT:, COPY_FAILED:. Nothing is overwritten.
Status fork_files_only(std::string_view src, std::string_view new_id);

// The values of `live fork SRC NEW_ID [--period]`.
struct ForkArgs {
  std::string src;
  std::string new_id;
  std::optional<uint64_t> period;
};

// `live fork SRC NEW_ID [--period]`.
int run(const ForkArgs& args);

}  // namespace vesk::live::fork
