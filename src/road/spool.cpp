#include "road/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/posix_error.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::spool {
namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed gain them here; on an up-to-date
// spool SQLite refuses the addition, which is the normal outcome.
constexpr const char* ADD_COLUMNS[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE holds ADD COLUMN tag TEXT",
    "ALTER TABLE holds ADD COLUMN transcript TEXT",
    "ALTER TABLE holds ADD COLUMN at_offset INTEGER",
    "ALTER TABLE holds ADD COLUMN kept INTEGER NOT NULL DEFAULT 0",
};

// A hand-out's holds, one row per held message, with when the hold ends
// (epoch seconds) and, in the columns added below, the hand-out's proof (see
// Proof: tag, transcript, at_offset; `kept`: the row is delivered when the
// proof shows the hand-out kept). Apart from the messages: an update of a
// message's row rewrites the whole row, and a hold is set and ended at every
// hook, on rows that may hold 16 MiB.
constexpr const char* CREATE_HOLDS =
    "CREATE TABLE IF NOT EXISTS holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL)";

// Partial indexes keep the poll's pending read and the expiry purge independent
// of how many delivered rows the spool has accumulated.
constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0",
};

// Stored as the file's user_version once the statements above have run: a
// change to them needs a higher number, or current spools never see it.
constexpr int SCHEMA_VERSION = 3;

constexpr std::string_view INSERT_NORMAL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view COUNT_ALL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view PURGE = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view SELECT_ALL = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// A hold that ends further ahead than any hold lasts was set before the clock
// went back: it has ended.
constexpr std::string_view SELECT_BATCH =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?2) AND NOT EXISTS (SELECT 1 FROM holds WHERE holds.id = messages.id AND "
    "holds.until_epoch > ?2 AND holds.until_epoch <= ?4) ORDER BY id ASC LIMIT ?3";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view SELECT_HELD = "SELECT id FROM holds";
constexpr std::string_view SET_HELD =
    "INSERT OR REPLACE INTO holds (id, until_epoch, tag, transcript, at_offset, kept) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Holds that ran out, or lie further ahead than any hold lasts (the clock
// went back), with their proof.
constexpr std::string_view SELECT_RAN_OUT =
    "SELECT id, until_epoch, tag, transcript, at_offset, kept FROM holds WHERE until_epoch <= ?1 OR until_epoch > ?2";
// Only while the hold is still the one that was judged.
constexpr std::string_view END_RAN_OUT = "DELETE FROM holds WHERE id = ?1 AND until_epoch = ?2";
constexpr std::string_view END_HOLD = "DELETE FROM holds WHERE id = ?1";
// Both answered from the index of pending rows alone: the columns after a
// large body lie at the end of its chain of pages. Expired rows are purged
// first, so every pending row counts.
constexpr std::string_view SELECT_OLDEST_PENDING_ID = "SELECT id FROM messages WHERE delivered = 0 ORDER BY id LIMIT 1";
constexpr std::string_view COUNT_PENDING_INDEXED = "SELECT COUNT(*) FROM messages WHERE delivered = 0";
// The sender lies before the body, in the row's first page.
constexpr std::string_view SELECT_SENDER = "SELECT from_id FROM messages WHERE id = ?1";
constexpr std::string_view PURGE_DELIVERED = "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1";

struct Drained {
  int64_t id = 0;
  std::string from_id;
  std::string body;
};

Status ensure_private_dir(const fs::path& dir) {
  if (const int err = veskery::create_private_dirs(dir)) return PosixError(dir.native(), err);
  return {};
}

std::optional<Drained> read_drained(const sqlite::Statement& stmt) {
  auto id = stmt.column_int64(0);
  auto from = stmt.column_text(1);
  auto body = stmt.column_text(2);
  if (!id || !from || !body) return std::nullopt;
  return Drained{*id, std::move(*from), std::move(*body)};
}

// Rows that cannot be read as an id and two texts are left out, and a failure
// while stepping ends the list: neither fails the read.
Result<std::vector<Drained>> select_rows(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  std::vector<Drained> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    if (auto row = read_drained(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Runs one statement for each row id.
Status each_row(sqlite::Connection& conn, std::string_view sql, const std::vector<int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  for (const int64_t row_id : row_ids) {
    if (auto st = stmt->bind(1, row_id); !st) return st;
    if (auto done = stmt->step(); !done) return done.error();
    if (auto st = stmt->reset(); !st) return st;
  }
  return {};
}

// A delivered row is held no longer.
Status mark_all(sqlite::Connection& conn, const std::vector<int64_t>& row_ids) {
  if (auto st = each_row(conn, MARK, row_ids); !st) return st;
  return each_row(conn, END_HOLD, row_ids);
}

// Holds the rows until `until`, with the proof that settles them should
// that come first; 0 ends their holds.
Status set_held_until(sqlite::Connection& conn, const std::vector<int64_t>& row_ids, int64_t until,
                      const std::optional<Proof>& proof = std::nullopt) {
  if (until == 0) return each_row(conn, END_HOLD, row_ids);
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

// Ends every hold but those on `keep`; true when one ended, which a poll then
// needs to hear of.
Result<bool> release_holds(sqlite::Connection& conn, const std::vector<int64_t>& keep) {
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
  return !ending.empty();
}

// Commits, then tells the perch's polls when a hold ended: its rows are
// theirs to read again.
Status commit_and_tell(sqlite::Transaction& tx, std::string_view id, const fs::path& base, bool released) {
  if (auto st = tx.commit(); !st) return st;
  if (released) touch_has_messages(id, base);
  return {};
}

// The first step of a holder's read: what it now knows of its earlier
// hand-out. True when a hold ended.
Result<bool> apply_settled(sqlite::Connection& conn, const Marks& settled) {
  if (auto st = mark_all(conn, settled.delivered); !st) return st.error();
  return release_holds(conn, settled.held);
}

Status apply_handed(sqlite::Connection& conn, const Marks& handed) {
  if (auto st = mark_all(conn, handed.delivered); !st) return st;
  return set_held_until(conn, handed.held, now_epoch() + HOLD_SECS, handed.proof);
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
  const int64_t now = now_epoch();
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
    if (!row_id || !until) return Error("a hold could not be read", ErrorKind::Sqlite);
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
// show it.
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
      const auto seen = transcript_seen::look(fs::path(proof.transcript), proof.offset, proof.tag);
      shown = seen.found || !seen.transcript;
    }
    holds[i].shown_kept = shown;
  }
}

// Settles the holds that ran out by their proofs: the transcripts are read
// outside the write transaction, and a hold changed meanwhile (settled, or
// set again) is left to its new holder.
Status settle_ran_out(sqlite::Connection& conn, std::string_view id, const fs::path& base) {
  auto holds = ran_out_holds(conn);
  if (!holds) return holds.error();
  if (holds->empty()) return {};
  judge(*holds);
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return tx.error();
  auto end = conn.prepare(END_RAN_OUT);
  if (!end) return end.error();
  bool released = false;
  for (const RanOut& hold : *holds) {
    for (auto st : {end->bind(1, hold.id), end->bind(2, hold.until)}) {
      if (!st) return st;
    }
    if (auto done = end->step(); !done) return done.error();
    if (auto st = end->reset(); !st) return st;
    if (conn.changes() == 0) continue;
    if (hold.shown_kept && hold.kept_row) {
      if (auto st = each_row(conn, MARK, {hold.id}); !st) return st;
    } else {
      released = true;
    }
  }
  return commit_and_tell(*tx, id, base, released);
}

// The read and its marks share one write transaction: a failed mark leaves
// every row pending, and two overlapping drains never return the same row.

Result<std::vector<protocol::Message>> drain_with(std::string_view id, const fs::path& base, std::string_view select) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto rows = select_rows(*conn, select);
  if (!rows) return rows.error();
  std::vector<protocol::Message> messages;
  messages.reserve(rows->size());
  for (auto& row : *rows) {
    if (auto st = mark_all(*conn, {row.id}); !st) return st.error();
    messages.push_back(protocol::stored_message(std::move(row.from_id), std::move(row.body)));
  }
  if (auto st = tx->commit(); !st) return st.error();
  return messages;
}

Result<std::vector<SpoolRow>> read_batch(sqlite::Connection& conn, int64_t after_id, BatchLimits limits) {
  auto stmt = conn.prepare(SELECT_BATCH);
  if (!stmt) return stmt.error();
  const int64_t now = now_epoch();
  for (auto st : {stmt->bind(1, after_id), stmt->bind(2, now),
                  stmt->bind(3, static_cast<int64_t>(std::max<size_t>(limits.rows, 1))),
                  stmt->bind(4, now + HOLD_SECS)}) {
    if (!st) return st.error();
  }
  std::vector<SpoolRow> rows;
  size_t bytes = 0;
  while (rows.empty() || bytes < limits.bytes) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    auto row = read_drained(*stmt);
    auto created = stmt->column_int64(3);
    if (!row || !created) continue;
    bytes += row->from_id.size() + row->body.size();
    rows.push_back(SpoolRow{row->id, std::move(row->from_id), std::move(row->body), *created});
  }
  return rows;
}

Status insert(std::string_view recipient, std::string_view from, std::string_view body, const fs::path& base,
              std::string_view sql) {
  auto conn = open(recipient, base);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(sql);
  if (!stmt) return stmt.error();
  const int64_t now = now_epoch();
  for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, now), stmt->bind(4, int64_t{0})}) {
    if (!st) return st;
  }
  if (auto done = stmt->step(); !done) return done.error();
  touch_has_messages(recipient, base);
  return {};
}

// The one number a COUNT query gives.
Result<int64_t> counted(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return row.error();
  if (!*row) return Error("count query returned no row", ErrorKind::Sqlite);
  return stmt.column_int64(0);
}

Result<int64_t> count_on(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, now_epoch()); !st) return st.error();
  return counted(*stmt);
}

Result<int64_t> count(std::string_view id, const fs::path& base, std::string_view sql) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  return count_on(*conn, sql);
}

}  // namespace

Result<sqlite::Connection> open(std::string_view id, const fs::path& base) {
  if (!veskery::is_perch_id(id)) {
    return Error(fmt::format("invalid perch id '{}': must be one plain path component", id));
  }
  const fs::path dir = veskery::perch_dir_in(base, id);
  if (auto st = ensure_private_dir(dir); !st) return st.error();
  if (auto st = veskery::check_private_dir(dir); !st) return st.error();
  // WAL lets a poll read while senders write.
  const fs::path file = veskery::spool_file_in(dir);
  return sqlite::Connection::open_wal(file, SCHEMA_VERSION, [](sqlite::Connection& conn) -> Status {
    if (auto st = conn.exec(CREATE_TABLE); !st) return st;
    if (auto st = conn.exec(CREATE_HOLDS); !st) return st;
    for (const char* alter : ADD_COLUMNS) {
      if (auto st = conn.exec(alter); !st && conn.locked()) return st;
    }
    for (const char* index : CREATE_INDEXES) {
      if (auto st = conn.exec(index); !st) return st;
    }
    return {};
  });
}

Status spool_message(std::string_view recipient, std::string_view from, std::string_view body,
                     const fs::path& base) {
  return insert(recipient, from, body, base, INSERT_NORMAL);
}

Status spool_message_deferred(std::string_view recipient, std::string_view from, std::string_view body,
                              const fs::path& base) {
  return insert(recipient, from, body, base, INSERT_DEFERRED);
}

Status spool_messages(std::string_view recipient, std::string_view from, const std::vector<std::string>& bodies,
                      const fs::path& base) {
  if (bodies.empty()) return {};
  auto conn = open(recipient, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  auto stmt = conn->prepare(INSERT_NORMAL);
  if (!stmt) return stmt.error();
  const int64_t now = now_epoch();
  for (const auto& body : bodies) {
    for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, now), stmt->bind(4, int64_t{0})}) {
      if (!st) return st;
    }
    if (auto done = stmt->step(); !done) return done.error();
    if (auto st = stmt->reset(); !st) return st;
  }
  if (auto st = tx->commit(); !st) return st;
  touch_has_messages(recipient, base);
  return {};
}

protocol::Message message_of(SpoolRow row) {
  return protocol::stored_message(std::move(row.from_id), std::move(row.body));
}

Result<int64_t> pending_count(std::string_view id, const fs::path& base) { return count(id, base, COUNT_ALL); }

Result<int64_t> pending_count_non_deferred(std::string_view id, const fs::path& base) {
  return count(id, base, COUNT_NON_DEFERRED);
}

Result<std::vector<protocol::Message>> drain_all(std::string_view id, const fs::path& base) {
  return drain_with(id, base, SELECT_ALL);
}

Result<std::vector<protocol::Message>> drain_non_deferred(std::string_view id, const fs::path& base) {
  return drain_with(id, base, SELECT_NON_DEFERRED);
}

Status take_batch(std::string_view id, const fs::path& base, BatchLimits limits, const Take& take,
                  const Marks& settled) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto released = apply_settled(*conn, settled);
  if (!released) return released.error();
  Batch batch;
  auto rows = read_batch(*conn, 0, limits);
  if (!rows) return rows.error();
  if (rows->empty()) return commit_and_tell(*tx, id, base, *released);
  batch.rows = std::move(*rows);
  // A read that stopped short of both limits has seen every pending row.
  size_t bytes = 0;
  for (const auto& row : batch.rows) bytes += row.from_id.size() + row.body.size();
  if (batch.rows.size() < limits.rows && bytes < limits.bytes) {
    batch.pending = static_cast<int64_t>(batch.rows.size());
  } else {
    auto pending = count_on(*conn, COUNT_ALL);
    if (!pending) return pending.error();
    batch.pending = *pending;
  }
  const auto handed = take(batch);
  if (!handed) return Error("the messages could not be handed out", ErrorKind::Io);
  if (auto st = apply_handed(*conn, *handed); !st) return st.error();
  return commit_and_tell(*tx, id, base, *released);
}

Status settle(std::string_view id, const fs::path& base, const Marks& settled) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  auto released = apply_settled(*conn, settled);
  if (!released) return released.error();
  return commit_and_tell(*tx, id, base, *released);
}

namespace {

Result<std::optional<int64_t>> oldest_pending_id(sqlite::Connection& conn) {
  auto stmt = conn.prepare(SELECT_OLDEST_PENDING_ID);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<int64_t>();
  auto id = stmt->column_int64(0);
  if (!id) return id.error();
  return std::optional<int64_t>(*id);
}

Result<int64_t> count_indexed(sqlite::Connection& conn) {
  auto stmt = conn.prepare(COUNT_PENDING_INDEXED);
  if (!stmt) return stmt.error();
  return counted(*stmt);
}

Result<std::string> sender_of(sqlite::Connection& conn, int64_t row_id) {
  auto stmt = conn.prepare(SELECT_SENDER);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, row_id); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Error("the row is gone", ErrorKind::Sqlite);
  return stmt->column_text(0);
}

}  // namespace

Result<bool> take_slices(std::string_view id, const fs::path& base, int64_t row_id, const TakeSlices& take,
                         const Marks& settled) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  // A slice far into a large body lies at the end of a chain of pages, each
  // of which names the next: mapped, the walk reads memory, not a system
  // call a page.
  if (auto st = conn->exec("PRAGMA mmap_size = 268435456"); !st) return st.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto released = apply_settled(*conn, settled);
  if (!released) return released.error();
  auto oldest = oldest_pending_id(*conn);
  if (!oldest) return oldest.error();
  if (*oldest != row_id) {
    if (auto st = commit_and_tell(*tx, id, base, *released); !st) return st.error();
    return false;
  }
  RowSlices row;
  row.id = row_id;
  auto from = sender_of(*conn, row_id);
  if (!from) return from.error();
  row.from_id = std::move(*from);
  auto pending = count_indexed(*conn);
  if (!pending) return pending.error();
  row.pending = *pending;
  std::optional<Marks> handed;
  {
    auto blob = sqlite::Blob::open(*conn, "messages", "body", row_id);
    if (!blob) return blob.error();
    row.body_size = blob->size();
    row.read = [&](size_t at, size_t n) -> std::optional<std::string> {
      auto slice = blob->read(at, n);
      if (!slice) return std::nullopt;
      return std::move(*slice);
    };
    handed = take(row);
  }
  if (!handed) return Error("the message could not be handed out", ErrorKind::Io);
  if (auto st = apply_handed(*conn, *handed); !st) return st.error();
  if (auto st = commit_and_tell(*tx, id, base, *released); !st) return st.error();
  return true;
}

Result<std::optional<protocol::Message>> drain_one(std::string_view id, const fs::path& base) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto stmt = conn->prepare(SELECT_ONE);
  if (!stmt) return stmt.error();
  auto found = stmt->step();
  if (!found) return found.error();
  if (!*found) return std::optional<protocol::Message>();
  auto id_col = stmt->column_int64(0);
  if (!id_col) return id_col.error();
  auto from = stmt->column_text(1);
  if (!from) return from.error();
  auto body = stmt->column_text(2);
  if (!body) return body.error();
  Drained row{*id_col, std::move(*from), std::move(*body)};
  if (auto st = stmt->reset(); !st) return st.error();
  if (auto st = mark_all(*conn, {row.id}); !st) return st.error();
  if (auto st = tx->commit(); !st) return st.error();
  return std::optional<protocol::Message>(protocol::stored_message(std::move(row.from_id), std::move(row.body)));
}

Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto stmt = conn->prepare(SELECT_PEEK);
  if (!stmt) return stmt.error();
  std::vector<SpoolRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto row = read_drained(*stmt);
    auto created = stmt->column_int64(3);
    if (!row || !created) continue;
    rows.push_back(SpoolRow{row->id, std::move(row->from_id), std::move(row->body), *created});
  }
  return rows;
}

Result<std::vector<SpoolRow>> peek_batch(std::string_view id, const fs::path& base, int64_t after_id,
                                         BatchLimits limits) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  if (auto st = settle_ran_out(*conn, id, base); !st) return st.error();
  return read_batch(*conn, after_id, limits);
}

constexpr std::string_view SELECT_LAST_ID = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view SELECT_SAME_AFTER =
    "SELECT 1 FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3 LIMIT 1";

Result<int64_t> last_row_id(std::string_view id, const fs::path& base) {
  std::error_code ec;
  if (!veskery::is_perch_id(id) || !fs::exists(veskery::spool_file_in(veskery::perch_dir_in(base, id)), ec)) return 0;
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(SELECT_LAST_ID);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return 0;
  return stmt->column_int64(0);
}

Result<bool> holds_row_after(std::string_view id, const fs::path& base, int64_t after_id, std::string_view from,
                             std::string_view body) {
  std::error_code ec;
  if (!veskery::is_perch_id(id) || !fs::exists(veskery::spool_file_in(veskery::perch_dir_in(base, id)), ec)) {
    return false;
  }
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(SELECT_SAME_AFTER);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, after_id); !st) return st.error();
  if (auto st = stmt->bind(2, from); !st) return st.error();
  if (auto st = stmt->bind(3, body); !st) return st.error();
  return stmt->step();
}

std::optional<DrainLock> DrainLock::try_acquire(std::string_view id, const fs::path& base) {
  if (!veskery::is_perch_id(id)) return std::nullopt;
  const fs::path dir = veskery::perch_dir_in(base, id);
  if (!ensure_private_dir(dir)) return std::nullopt;
  const fs::path path = veskery::drain_lock_file_in(dir);
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return DrainLock(std::move(fd));
}

Result<int64_t> purge_delivered(std::string_view id, const fs::path& base, int64_t retention_secs) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(PURGE_DELIVERED);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, now_epoch() - retention_secs); !st) return st.error();
  if (auto done = stmt->step(); !done) return done.error();
  const int64_t removed = conn->changes();
  if (removed == 0) return removed;
  // Deleted rows only free pages inside the file; when more than half of it is
  // free, rewrite it (and empty the write-ahead log) so the disk gets them back.
  auto pages = [&](std::string_view pragma) -> int64_t {
    auto q = conn->prepare(pragma);
    if (!q) return 0;
    auto row = q->step();
    if (!row || !*row) return 0;
    auto n = q->column_int64(0);
    return n ? *n : 0;
  };
  if (pages("PRAGMA freelist_count") * 2 > pages("PRAGMA page_count")) {
    if (auto st = conn->exec("VACUUM"); !st) return st.error();
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return removed;
}

Status mark_delivered(std::string_view id, const std::vector<int64_t>& row_ids, const fs::path& base) {
  if (row_ids.empty()) return {};
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = mark_all(*conn, row_ids); !st) return st;
  return tx->commit();
}

Status purge_expired(sqlite::Connection& conn) {
  auto stmt = conn.prepare(PURGE);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, now_epoch()); !st) return st;
  if (auto done = stmt->step(); !done) return done.error();
  return {};
}

int64_t now_epoch() { return time::now_secs_or_stop(); }

// Touched in place, not replaced: readers compare its times (and inode), and
// trust none younger than the settle time, so a new inode adds nothing. Never
// through a link, and a FIFO planted there fails at once instead of blocking.
// The message is stored either way: a marker that cannot be written only
// delays its notice.
void touch_has_messages(std::string_view recipient, const fs::path& base) {
  if (!veskery::is_plain_component(recipient)) return;
  const fs::path marker = veskery::has_messages_file_in(veskery::perch_dir_in(base, recipient));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

MarkerStamp marker_stamp(std::string_view id, const fs::path& base) {
  struct stat st {};
  if (::stat(veskery::has_messages_file_in(veskery::perch_dir_in(base, id)).c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

bool marker_settled(const MarkerStamp& stamp) {
  constexpr int64_t SETTLE_NS = 100'000'000;
  if (!stamp.exists) return true;
  const int64_t now_ns = time::now_ns();
  return now_ns - stamp.mtime_ns > SETTLE_NS && now_ns - stamp.ctime_ns > SETTLE_NS;
}

}  // namespace vesk::spool
