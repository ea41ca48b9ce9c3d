// Version numbers as the plugin's directories and releases spell them:
// "X.Y.Z", three unsigned 32-bit decimal numbers compared in that order. One
// reader for every place that compares versions, so that a directory the
// handoff would start is the one the trampoline would choose.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::version_text {

using Triple = std::array<uint32_t, 3>;

// Whether a part may carry one leading '+' (the plugin cache's directory
// names are read that way; release headings and records are plain).
enum class Sign { Plain, PlusAllowed };

// Three '.'-separated parts of ASCII digits (leading zeros allowed), each at
// most 4294967295, and nothing else; with PlusAllowed each part may start
// with one '+'.
std::optional<Triple> parse(std::string_view text, Sign sign = Sign::Plain);

// The text is three '.'-separated runs of ASCII digits, however long.
bool is_plain(std::string_view text);

// This build's own version.
Triple running();

}  // namespace vesk::version_text
