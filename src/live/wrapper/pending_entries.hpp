// The files of the Psyche's queue, `pending/`, one small JSON file per entry,
// so that taking a message writes that message alone and answering it removes
// it alone:
//   m-<seq>.json  {"message": text, "origin": name}
//                 a message as the poll printed it; "origin" (optional)
//                 names the poll's hand-over file it came from
//   o-<seq>.json  {"target": id, "from": id, "body": text, "for": seq,
//                  "sent_after": n}
//                 an answer to deliver; "for" names the message it answers
//                 (0: none). While that message is still in the store its
//                 answers do not count: removing the message records them,
//                 so an end between the two steps repeats the turn and
//                 never loses an answer. "sent_after" (optional) is the
//                 receipt mark taken just before a delivery of it began: a
//                 wrapper that finds it asks whether that delivery arrived
//                 before it delivers it again.
//   state.json    {"told_self": bool, "head": seq, "refusals": n,
//                  "kept_in": session, "whole_next": true, "first_form": seq}
//                 Self knows that its Psyche cannot answer; how many of the
//                 tries of message `head` counted against it, and the
//                 session that a failed try of it left it in ("kept_in",
//                 left out when none: the CLI sends a failed prompt with the
//                 next one, so a try there asks for its answer instead; a
//                 value that is no text is no note, and the message is sent
//                 again; "whole_next", left out when false: the session
//                 holds it only as a compaction's summary tells it, so its
//                 next try sends it whole); a count or a note that names no message in the
//                 store is dropped; while the first form is being moved in,
//                 the seq its entries start at ("first_form", left out
//                 otherwise). A file of an older release, without "kept_in",
//                 holds no note.
// <seq> is one counter for both kinds, so names sort as things happened. Each
// file is written whole through a temporary file and a rename, never synced:
// the store guards against the end of a process, as the spool does against a
// sender's. This module reads and writes them; `pending` keeps the queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"
#include "common/result.hpp"
#include "common/veskery.hpp"

namespace vesk::wrapper::pending_entries {

namespace fs = std::filesystem;

// The largest entry file read; a message whose entry would be larger is not
// taken. An entry holds one message or answer of at most 16 MiB, which JSON
// writes in at most six bytes a byte (a control character); it is read
// whole, in a few times its size of memory.
inline constexpr uint64_t ENTRY_LIMIT = (6ULL * 16 + 1) * 1024 * 1024;
// The highest seq of an entry; a file named past it is set aside.
inline constexpr uint64_t MAX_SEQ = 1ULL << 62;
// Entries are the tool's own files: never a link, never larger than any it writes.
inline constexpr veskery::ReadLimits ENTRY_FILE{ENTRY_LIMIT, false};

// One message to hand to the message road.
struct Delivery {
  std::string target;
  std::string from;
  std::string body;
  bool operator==(const Delivery&) const = default;
};

std::string render_message(std::string_view message, std::string_view origin);
Result<std::string> read_message(const fs::path& file);
// Where a message entry came from ("" when it names nothing or cannot be read).
std::string read_origin(const fs::path& file);

struct Parcel {
  Delivery delivery;
  uint64_t for_seq = 0;
  std::optional<int64_t> sent_after;
};
std::string render_parcel(const Delivery& d, uint64_t for_seq, std::optional<int64_t> sent_after);
Result<Parcel> read_parcel(const fs::path& file);

struct State {
  bool told_self = false;
  uint64_t head = 0;
  uint32_t refusals = 0;
  std::string kept_in;  // none: empty
  bool whole_next = false;
  uint64_t first_form = 0;
  bool operator==(const State&) const = default;
};
std::string render_state(const State& state);
Result<State> read_state(const fs::path& file);

// A JSON object read within `limits`; an InvalidData error for anything else.
Result<json_file::Document> read_object(const fs::path& file, veskery::ReadLimits limits);
// The text under `key`, when it is one.
std::optional<std::string> text_at(const json_file::Document& doc, const char* key);
// The delivery an object names with target, from and body.
std::optional<Delivery> delivery_of(const json_file::Document& doc);
// One JSON document on one line (ill-formed UTF-8 replaced).
std::string dump(const nlohmann::json& doc);

// What the store holds, as a reader that changes nothing sees it.
struct Contents {
  std::vector<std::string> messages;  // oldest first
  std::vector<Delivery> outbox;       // in order
  bool told_self = false;
  uint32_t refusals = 0;
};
Contents peek(const fs::path& perch);

// Writes a file of the store or the dead letters whole; its directory is made
// here when missing, never the perch it lives in.
Status write_file(const fs::path& file, std::string_view text);
// A regular file (not a link) of at most `limit` bytes: its size; otherwise
// why not.
Result<uint64_t> regular_size_within(const fs::path& file, uint64_t limit);
// The entries in `dir` in the order they were made; none when there is no
// store (or it cannot be listed: `why` says so).
std::vector<veskery::PendingEntry> list(const fs::path& dir, std::string& why);

// Removes the temporary files of entries whose writer ended before its
// rename; only the wrapper that holds the run lock writes here.
void remove_litter(const fs::path& dir);

}  // namespace vesk::wrapper::pending_entries
