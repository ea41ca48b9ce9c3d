#include "road/spool_holds.hpp"

#include <algorithm>

#include "road/spool.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::spool_holds {
namespace {

constexpr std::string_view SELECT_HELD = "SELECT id FROM holds";
constexpr std::string_view SET_HELD =
    "INSERT OR REPLACE INTO holds (id, until_epoch, tag, transcript, at_offset, kept) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Holds that ran out, or lie further ahead than any hold lasts (the clock
// went back), with their proof. A hold whose message or end is not stored as
// a number (a damaged or planted row) counts as no hold, whatever it says: it
// could keep its message from every reader for ever.
constexpr std::string_view SELECT_RAN_OUT =
    "SELECT id, until_epoch, tag, transcript, at_offset, kept FROM holds WHERE typeof(id) = 'integer' AND "
    "typeof(until_epoch) = 'integer' AND (until_epoch <= ?1 OR until_epoch > ?2)";
constexpr std::string_view ANY_UNREADABLE =
    "SELECT EXISTS (SELECT 1 FROM holds WHERE typeof(id) <> 'integer' OR typeof(until_epoch) <> 'integer')";
constexpr const char* END_UNREADABLE =
    "DELETE FROM holds WHERE typeof(id) <> 'integer' OR typeof(until_epoch) <> 'integer'";
// Only while the hold is still the one that was judged.
constexpr std::string_view END_RAN_OUT = "DELETE FROM holds WHERE id = ?1 AND until_epoch = ?2";

// Holds the rows until `until`, with the proof that settles them should
// that come first; 0 ends their holds.
Status set_held_until(sqlite::Connection& conn, const std::vector<int64_t>& row_ids, int64_t until,
                      const std::optional<Proof>& proof = std::nullopt) {
  if (until == 0) return spool::end_holds(conn, row_ids);
  if (row_ids.empty()) return {};
  auto stmt = conn.prepare(SET_HELD);
  if (!stmt) return stmt.error();
  for (const int64_t row_id : row_ids) {
    const bool kept = proof && std::find(proof->kept.begin(), proof->kept.end(), row_id) != proof->kept.end();
    for (auto st : {stmt->bind(1, row_id), stmt->bind(2, until),
                    stmt->bind(3, proof ? std::string_view(proof->tag) : std::string_view()),
                    stmt->bind(4, proof ? std::string_view(proof->transcript) : std::string_view()),
                    stmt->bind(5, proof ? static_cast<int64_t>(proof->offset) : int64_t{0}),
                    stmt->bind(6, int64_t{kept ? 1 : 0})}) {
      if (!st) return st;
    }
    if (auto done = stmt->step(); !done) return done.error();
    if (auto st = stmt->reset(); !st) return st;
  }
  return {};
}

// Ends the holds that cannot be read; how many.
Result<int64_t> end_unreadable(sqlite::Connection& conn) {
  if (auto st = conn.exec(END_UNREADABLE); !st) return st.error();
  return conn.changes();
}

Result<bool> any_unreadable(sqlite::Connection& conn) {
  auto stmt = conn.prepare(ANY_UNREADABLE);
  if (!stmt) return stmt.error();
  auto found = spool::counted(*stmt);
  if (!found) return found.error();
  return *found != 0;
}

// Ends every hold but those on `keep`; true when one ended, which a poll then
// needs to hear of.
Result<bool> release_holds(sqlite::Connection& conn, const std::vector<int64_t>& keep) {
  auto unreadable = end_unreadable(conn);
  if (!unreadable) return unreadable.error();
  auto held = conn.prepare(SELECT_HELD);
  if (!held) return held.error();
  std::vector<int64_t> ending;
  for (;;) {
    auto more = held->step();
    if (!more) return more.error();
    if (!*more) break;
    auto row_id = held->column_int64(0);
    if (!row_id) return row_id.error();
    if (std::find(keep.begin(), keep.end(), *row_id) == keep.end()) ending.push_back(*row_id);
  }
  if (auto st = set_held_until(conn, ending, 0); !st) return st.error();
  return !ending.empty() || *unreadable > 0;
}

// A hold that ran out, as read, and what its proof shows.
struct RanOut {
  int64_t id = 0;
  int64_t until = 0;
  std::optional<Proof> proof;  // none for a hold set without one
  bool kept_row = false;
  bool shown_kept = false;
};

Result<std::vector<RanOut>> ran_out_holds(sqlite::Connection& conn) {
  auto stmt = conn.prepare(SELECT_RAN_OUT);
  if (!stmt) return stmt.error();
  const int64_t now = spool::now_epoch();
  for (auto st : {stmt->bind(1, now), stmt->bind(2, now + HOLD_SECS)}) {
    if (!st) return st.error();
  }
  std::vector<RanOut> holds;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    RanOut hold;
    const auto row_id = stmt->column_int64(0);
    const auto until = stmt->column_int64(1);
    if (!row_id || !until) continue;  // changed under the read: the next read sees it
    hold.id = *row_id;
    hold.until = *until;
    auto tag = stmt->column_text(2);
    auto transcript = stmt->column_text(3);
    const auto offset = stmt->column_int64(4);
    if (tag && transcript && offset && !tag->empty() && !transcript->empty() && *offset >= 0) {
      hold.proof = Proof{std::move(*tag), std::move(*transcript), static_cast<uint64_t>(*offset), {}};
    }
    const auto kept = stmt->column_int64(5);
    hold.kept_row = kept && *kept != 0;
    holds.push_back(std::move(hold));
  }
  return holds;
}

// Reads each hand-out's transcript once. A transcript that is not there
// counts as holding it, as at the holder's own settle: nothing could ever
// show it. Rows a host shutting down wrote count as not read: the rows go out,
// and a resume of the conversation, whose history holds them, settles them
// kept by the hooks' record. The proof does not name the hook's event: a
// hook's row of either event that hands messages out counts, since another
// hook of the session would have settled the hold before it ran out.
void judge(std::vector<RanOut>& holds) {
  for (size_t i = 0; i < holds.size(); ++i) {
    if (!holds[i].proof) continue;
    const Proof& proof = *holds[i].proof;
    bool shown = false;
    size_t j = 0;
    for (; j < i; ++j) {
      if (holds[j].proof && holds[j].proof->tag == proof.tag && holds[j].proof->transcript == proof.transcript &&
          holds[j].proof->offset == proof.offset) {
        shown = holds[j].shown_kept;
        break;
      }
    }
    if (j == i) {
      const auto seen = transcript_seen::look(fs::path(proof.transcript), proof.offset, proof.tag, {});
      shown = seen.kept() || !seen.transcript;
    }
    holds[i].shown_kept = shown;
  }
}

}  // namespace

Status commit_and_tell(sqlite::Transaction& tx, std::string_view id, const fs::path& base, bool released) {
  if (auto st = tx.commit(); !st) return st;
  if (released) spool::touch_has_messages(id, base);
  return {};
}

Result<bool> apply_settled(sqlite::Connection& conn, const Marks& settled) {
  if (auto st = spool::deliver_rows(conn, settled.delivered); !st) return st.error();
  if (settled.parts) {
    if (auto st = spool_parts::record_kept(conn, *settled.parts); !st) return st.error();
  }
  auto released = release_holds(conn, settled.held);
  if (!released) return released;
  if (auto st = spool_parts::drop_unheld_candidates(conn); !st) return st.error();
  return released;
}

Status apply_handed(sqlite::Connection& conn, const Marks& handed) {
  if (auto st = spool::deliver_rows(conn, handed.delivered); !st) return st;
  if (auto st = set_held_until(conn, handed.held, spool::now_epoch() + HOLD_SECS, handed.proof); !st) return st;
  if (!handed.parts) return {};
  return spool_parts::record_candidate(conn, *handed.parts);
}

// Settles the holds that ran out by their proofs: the transcripts are read
// outside the write transaction, and a hold changed meanwhile (settled, or
// set again) is left to its new holder.
Result<int64_t> settle_ran_out(sqlite::Connection& conn, std::string_view id, const fs::path& base) {
  auto holds = ran_out_holds(conn);
  if (!holds) return holds.error();
  auto unreadable = any_unreadable(conn);
  if (!unreadable) return unreadable.error();
  if (holds->empty() && !*unreadable) return 0;
  judge(*holds);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return tx.error();
  auto ended = end_unreadable(conn);
  if (!ended) return ended.error();
  bool released = *ended > 0;
  auto end = conn.prepare(END_RAN_OUT);
  if (!end) return end.error();
  for (const RanOut& hold : *holds) {
    for (auto st : {end->bind(1, hold.id), end->bind(2, hold.until)}) {
      if (!st) return st.error();
    }
    if (auto done = end->step(); !done) return done.error();
    if (auto st = end->reset(); !st) return st.error();
    if (conn.changes() == 0) continue;
    if (hold.shown_kept && hold.kept_row) {
      if (auto st = spool::mark_rows(conn, {hold.id}); !st) return st.error();
      continue;
    }
    // A split message's part shown kept moves the message on in its
    // conversation, as the holder's own settle would have.
    if (hold.shown_kept && hold.proof) {
      if (auto st = spool_parts::promote(conn, hold.id, hold.proof->tag); !st) return st.error();
    }
    released = true;
  }
  if (auto st = spool_parts::drop_unheld_candidates(conn); !st) return st.error();
  if (auto st = commit_and_tell(*tx, id, base, released); !st) return st.error();
  return *ended;
}

Status settle(std::string_view id, const fs::path& base, const Marks& settled) {
  auto conn = spool::open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  auto released = apply_settled(*conn, settled);
  if (!released) return released.error();
  return commit_and_tell(*tx, id, base, *released);
}

}  // namespace vesk::spool_holds
