#include "road/spool_take.hpp"

#include <algorithm>
#include <utility>

#include "common/sqlite.hpp"

namespace vesk::spool_take {
namespace {

// A hold that ends further ahead than any hold lasts was set before the clock
// went back: it has ended. One that cannot be read holds nothing.
constexpr std::string_view SELECT_BATCH =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?2) AND NOT EXISTS (SELECT 1 FROM holds WHERE holds.id = messages.id AND "
    "typeof(holds.id) = 'integer' AND typeof(holds.until_epoch) = 'integer' AND holds.until_epoch > ?2 AND "
    "holds.until_epoch <= ?4) ORDER BY id ASC LIMIT ?3";
// Both answered from the index of pending rows alone: the columns after a
// large body lie at the end of its chain of pages. Expired rows are purged
// first, so every pending row counts.
constexpr std::string_view SELECT_OLDEST_PENDING_ID = "SELECT id FROM messages WHERE delivered = 0 ORDER BY id LIMIT 1";
constexpr std::string_view COUNT_PENDING_INDEXED = "SELECT COUNT(*) FROM messages WHERE delivered = 0";
// The sender lies before the body, in the row's first page.
constexpr std::string_view SELECT_SENDER = "SELECT from_id FROM messages WHERE id = ?1";

Result<std::vector<spool::SpoolRow>> read_batch(sqlite::Connection& conn, int64_t after_id, BatchLimits limits) {
  auto stmt = conn.prepare(SELECT_BATCH);
  if (!stmt) return stmt.error();
  const int64_t now = spool::now_epoch();
  for (auto st : {stmt->bind(1, after_id), stmt->bind(2, now),
                  stmt->bind(3, static_cast<int64_t>(std::max<size_t>(limits.rows, 1))),
                  stmt->bind(4, now + spool_holds::HOLD_SECS)}) {
    if (!st) return st.error();
  }
  std::vector<spool::SpoolRow> rows;
  size_t bytes = 0;
  while (rows.empty() || bytes < limits.bytes) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    auto row = spool::row_of(*stmt);
    if (!row) continue;
    bytes += row->from_id.size() + row->body.size();
    rows.push_back(std::move(*row));
  }
  return rows;
}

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
  return spool::counted(*stmt);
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

// Where the conversation goes on with the row (its body `body_size` bytes),
// when it holds its first parts.
std::optional<spool_parts::Parts> going_on(sqlite::Connection& conn, int64_t row, size_t body_size,
                                           const spool_parts::Conversation& conversation) {
  if (!conversation.any) return std::nullopt;
  return spool_parts::going_on(spool_parts::kept(conn, row, body_size), conversation);
}

}  // namespace

Status take_batch(std::string_view id, const fs::path& base, BatchLimits limits, const Take& take,
                  const spool_holds::Marks& settled, const spool_parts::Conversation& conversation) {
  auto conn = spool::open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = spool::purge_expired(*conn); !st) return st.error();
  auto released = spool_holds::apply_settled(*conn, settled);
  if (!released) return released.error();
  Batch batch;
  auto rows = read_batch(*conn, 0, limits);
  if (!rows) return rows.error();
  if (rows->empty()) return spool_holds::commit_and_tell(*tx, id, base, *released);
  batch.rows = std::move(*rows);
  batch.parts = going_on(*conn, batch.rows.front().id, batch.rows.front().body.size(), conversation);
  // A read that stopped short of both limits has seen every pending row.
  size_t bytes = 0;
  for (const auto& row : batch.rows) bytes += row.from_id.size() + row.body.size();
  if (batch.rows.size() < limits.rows && bytes < limits.bytes) {
    batch.pending = static_cast<int64_t>(batch.rows.size());
  } else {
    auto pending = spool::pending_count_on(*conn);
    if (!pending) return pending.error();
    batch.pending = *pending;
  }
  const auto handed = take(batch);
  if (!handed) return Error("the messages could not be handed out", ErrorKind::Io);
  if (auto st = spool_holds::apply_handed(*conn, *handed); !st) return st.error();
  return spool_holds::commit_and_tell(*tx, id, base, *released);
}

Result<bool> take_slices(std::string_view id, const fs::path& base, const spool_parts::Conversation& conversation,
                         const TakeSlices& take, const spool_holds::Marks& settled) {
  // Most reads find no split message: they take no write transaction here,
  // and leave `settled` to the caller's next read.
  if (!conversation.any) return false;
  auto conn = spool::open(id, base);
  if (!conn) return conn.error();
  // A slice far into a large body lies at the end of a chain of pages, each
  // of which names the next: mapped, the walk reads memory, not a system
  // call a page.
  if (auto st = conn->exec("PRAGMA mmap_size = 268435456"); !st) return st.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = spool::purge_expired(*conn); !st) return st.error();
  auto released = spool_holds::apply_settled(*conn, settled);
  if (!released) return released.error();
  auto oldest = oldest_pending_id(*conn);
  if (!oldest) return oldest.error();
  std::optional<sqlite::Blob> blob;
  std::optional<spool_parts::Parts> parts;
  if (*oldest) {
    auto body = sqlite::Blob::open(*conn, "messages", "body", **oldest);
    if (!body) return body.error();
    blob.emplace(std::move(*body));
    parts = going_on(*conn, **oldest, blob->size(), conversation);
  }
  if (!parts) {
    if (auto st = spool_holds::commit_and_tell(*tx, id, base, *released); !st) return st.error();
    return false;
  }
  const int64_t row_id = **oldest;
  RowSlices row;
  row.id = row_id;
  row.parts = std::move(*parts);
  auto from = sender_of(*conn, row_id);
  if (!from) return from.error();
  row.from_id = std::move(*from);
  auto pending = count_indexed(*conn);
  if (!pending) return pending.error();
  row.pending = *pending;
  row.body_size = blob->size();
  row.read = [&](size_t at, size_t n) -> std::optional<std::string> {
    auto slice = blob->read(at, n);
    if (!slice) return std::nullopt;
    return std::move(*slice);
  };
  auto handed = take(row);
  blob.reset();
  if (!handed) return Error("the message could not be handed out", ErrorKind::Io);
  if (auto st = spool_holds::apply_handed(*conn, *handed); !st) return st.error();
  if (auto st = spool_holds::commit_and_tell(*tx, id, base, *released); !st) return st.error();
  return true;
}

Result<std::vector<spool::SpoolRow>> peek_batch(std::string_view id, const fs::path& base, int64_t after_id,
                                                BatchLimits limits, Mended* mended) {
  auto conn = spool::open(id, base, mended != nullptr ? &mended->parts : nullptr);
  if (!conn) return conn.error();
  auto ended = spool_holds::settle_ran_out(*conn, id, base);
  if (!ended) return ended.error();
  if (mended != nullptr) mended->unreadable_holds = *ended;
  return read_batch(*conn, after_id, limits);
}

}  // namespace vesk::spool_take
