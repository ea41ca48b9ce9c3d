// Which parts of a message too large for one hook a conversation holds (the
// spool's `parts` table), so that every reader of the perch, a hook or a
// poll, knows where a message stands for it: a reader goes on from the
// lowest part its conversation lacks, and one that lacks the first starts
// the message over, so no reader gets a tail without its head.
//
// A row of the table is one hand-out of a part, keyed by the message's row id
// and the hand-out's tag: where the message stands once that part is had
// (the next part, and the byte of the body where it begins). It is a
// candidate until the hand-out is shown kept (see spool_holds::Proof), then
// kept. Where a part stands is the same for every reader (a part's end
// depends only on the body from its start), so the kept rows of any
// conversation serve another that holds those parts: a fork's copied
// history. Which parts a conversation holds is read from its transcript:
// the kept parts whose hand-out rows lie in the model's context there
// (road/transcript_seen::in_context). A compaction drops those before it
// from the context, a withdrawn branch drops its own. A kept row without a
// tag (a hand-out with no transcript to show it, an older release's record)
// counts for its own session alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "road/spool.hpp"

namespace vesk::spool_parts {

namespace fs = std::filesystem;

struct Parts {
  int64_t row = 0;
  std::string session;  // the conversation (the host's session id) the part went to
  size_t next = 0;      // the part that goes out next, 2 to `of`: parts before it are had
  size_t of = 0;        // the message's parts in all
  size_t body_at = 0;   // the byte of the row's body where part `next` begins
  bool raw = false;     // the body is the whole line (an envelope passed on)
  std::string tag;      // the hand-out that gave part `next` - 1; empty when none can show it
  bool operator==(const Parts&) const = default;
};

// A reader's conversation, as far as split messages go: its session id, and
// the tags of the kept parts whose hand-out rows its transcript shows in the
// model's context (none when it has no transcript to read: then the parts its
// session kept count). `any`: the spool holds kept parts at all (else nothing
// is read for them).
struct Conversation {
  std::string session;
  std::optional<std::set<std::string>> in_context;
  bool any = false;
};

// The conversation of a reader with the session id `session` and the
// transcript `transcript` (empty: none): the spool's kept tags, looked for
// in the transcript. Read before any write transaction; a spool or a table
// that cannot be read holds no parts for it.
Conversation conversation(std::string_view id, const fs::path& base, std::string_view session,
                          const fs::path& transcript);

// Whether the record can say where the message stands, against its row's
// body (`body_size` bytes, its sender line included): the next part begins
// inside the body, at its end at most (a part then of the line's closing
// alone), and each part, had or still to come, carries a byte of the body at
// least (but such a closing). One that does not fit is no progress: the
// message starts again from its head.
bool fits(const Parts& parts, size_t body_size);

// Where the conversation goes on with the message of the kept rows `kept`
// (one row's): from the lowest part it lacks, as the row that has the part
// before it says (a row without a tag has every part before its next). None
// when it lacks the first part: the message starts over.
std::optional<Parts> going_on(const std::vector<Parts>& kept, const Conversation& conversation);

// Whether the conversation with the session id `session` and the transcript
// `transcript` holds every part of the row's message before its last, which
// a hand-out of this conversation has just been shown to give: only then is
// the message delivered. Read before any write transaction; a spool or a
// table that cannot be read holds none (the message goes out again from its
// first part), a row that is gone holds it.
bool holds_head(std::string_view id, const fs::path& base, int64_t row, std::string_view session,
                const fs::path& transcript);

// The steps below run on a connection of spool::open, inside its caller's
// write transaction, which they never undo: a step that fails (a damaged
// table) is undone alone and records nothing. They fail only when the
// transaction itself ended (a full disk), its marks with it.

// A part shown kept (or kept as it went out, with no tag to show it): the
// row's candidates go, and this record is kept.
Status record_kept(sqlite::Connection& conn, const Parts& parts);
// What the conversation will have once the hand-out `parts.tag` is shown
// kept; an untagged one is kept at once.
Status record_candidate(sqlite::Connection& conn, const Parts& parts);
// The hand-out `tag` was shown kept: its candidate for the row, if any, is
// kept.
Status promote(sqlite::Connection& conn, int64_t row, std::string_view tag);
// Drops the candidates of rows no hand-out holds any longer: their
// hand-outs went out again, or were settled.
Status drop_unheld_candidates(sqlite::Connection& conn);
// Forgets the rows' parts: the messages are delivered.
Status forget(sqlite::Connection& conn, const std::vector<int64_t>& row_ids);
// Every kept record of the row that fits its body of `body_size` bytes: one
// that cannot be read (nor a table), or names no part to go on from, is left
// out, and the message goes out from as far as the others say.
std::vector<Parts> kept(sqlite::Connection& conn, int64_t row, size_t body_size);

// Where the conversation goes on with each of the rows, for a reader that has
// already read them (a poll holding the perch's drain lock). Empty when the
// conversation has neither a session nor a transcript.
std::map<int64_t, Parts> going_on_for(std::string_view id, const fs::path& base, const Conversation& conversation,
                                      const std::vector<spool::SpoolRow>& rows);

}  // namespace vesk::spool_parts
