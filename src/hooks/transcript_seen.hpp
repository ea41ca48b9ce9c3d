// Whether a hook's output reached the session, read from the session's
// transcript (the JSONL file the host names in every hook input as
// transcript_path). The host keeps what a hook printed in an `attachment`
// row (`hook_success`, and `hook_additional_context` for a JSON reply) right
// after the hook ran; output that it threw away (a prompt blocked by another
// hook, an interrupt while the hooks or a tool call's command ran) leaves no
// row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vesk::transcript_seen {

namespace fs = std::filesystem;

// How far past the remembered offset a transcript is read: the row comes
// right after the hook, and the next hook runs soon after.
inline constexpr size_t READ_CAP = 4 * 1024 * 1024;

// The transcript's size now: where rows written after this moment begin.
// 0 when it does not exist yet.
uint64_t size_now(const fs::path& transcript);

enum class Seen {
  Yes,           // an attachment row after the offset holds the tag
  No,            // none does, within READ_CAP
  NoTranscript,  // no transcript to read: nothing can be told from it
};

// Reads the transcript from `offset` (from its start when it is now shorter)
// for an attachment row that holds `tag`. Never follows the file past
// READ_CAP bytes and never blocks on anything but a regular file.
Seen find_attachment(const fs::path& transcript, uint64_t offset, std::string_view tag);

}  // namespace vesk::transcript_seen
