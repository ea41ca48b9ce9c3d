// The Psyche queue's first form, the one document `pending.json`
// {"messages": [text...], "outbox": [{target, from, body}...], "told_self": bool}
// that an older wrapper rewrote whole. It is read once; the queue moves what
// it holds into `pending/` (see pending.hpp) and then lets it go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "live/wrapper/pending_entries.hpp"

namespace vesk::wrapper::first_form {

namespace fs = std::filesystem;

// The largest first-form file read; a larger one is set aside unread. Its
// writer had no cap, and a queue that filled in a long outage comes near the
// new queue's MAX_BYTES: a lower cap would strand it.
inline constexpr uint64_t FIRST_FORM_LIMIT = 256ULL * 1024 * 1024;

// What the document holds, in its order; `damaged`: the entries (or lists)
// that could not be read.
struct Contents {
  std::vector<std::string> messages;
  std::vector<pending_entries::Delivery> outbox;
  bool told_self = false;
  size_t damaged = 0;
};

// The document at `file`; an error when there is none or it is no JSON object.
Result<Contents> read(const fs::path& file);

}  // namespace vesk::wrapper::first_form
