/*
 * Keeps each perch's undelivered messages in a SQLite file in its private directory, one
 * connection per call, each opened through open(), which checks the id, creates and checks the
 * directory and brings the schema up to date. Inserts store rows and then touch the
 * `.has-messages` marker, whose stamp lets readers skip the database while nothing new arrived.
 * Drains purge expired rows, select pending ones and mark them delivered inside one transaction;
 * peeks only read. Delivered rows stay until purge_delivered removes them after a retention
 * period, and DrainLock, a non-blocking flock on a lock file, lets one process at a time take rows
 * out.
 */
#include "road/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/posix_error.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "common/veskery.hpp"
#include "road/spool_parts.hpp"
#include "road/spool_schema.hpp"

namespace vesk::spool {
namespace {

// Every insert here binds ttl_seconds to 0, which the count and purge queries treat as never
// expiring; `deferred` is the only difference between the two inserts.
constexpr std::string_view INSERT_NORMAL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
// A row with ttl 60 created at 1000 counts while ?1 is at most 1060; a ttl of 0 or less never
// expires.
constexpr std::string_view COUNT_ALL =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
// The strict < matches the >= of the counts: the row above survives at 1060 and is deleted at
// 1061, delivered or not.
constexpr std::string_view PURGE = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// No ttl filter: the drains run purge_expired first, in the same transaction, so expired rows are
// already gone.
constexpr std::string_view SELECT_ALL = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
// created_at is column 3, the one row_of reads beyond the three that read_drained reads.
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view END_HOLD = "DELETE FROM holds WHERE id = ?1";
// ?1 is the cutoff now minus the retention: with a day's retention at now 200000, rows created
// before 113600 go.
constexpr std::string_view PURGE_DELIVERED = "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1";

// A pending row's columns, held between the select and its conversion to a message.
struct Drained {
  int64_t id = 0;
  std::string from_id;
  std::string body;
};

// create_private_dirs reports failure as a nonzero errno value, turned into an error naming the
// directory.
Status ensure_private_dir(const fs::path& dir) {
  if (const int err = veskery::create_private_dirs(dir)) return PosixError(dir.native(), err);
  return {};
}

// One unreadable column makes the whole row none; the caller decides whether that skips the row or
// fails.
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
    // A step error is treated like the end of the rows, so the rows read so far are returned.
    if (!more || !*more) break;
    if (auto row = read_drained(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Runs one statement for each row id.
Status each_row(sqlite::Connection& conn, std::string_view sql, const std::vector<int64_t>& row_ids) {
  // An empty list returns before anything is prepared.
  if (row_ids.empty()) return {};
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  for (const int64_t row_id : row_ids) {
    if (auto st = stmt->bind(1, row_id); !st) return st;
    if (auto done = stmt->step(); !done) return done.error();
    // The reset lets the same prepared statement be bound and stepped again for the next id.
    if (auto st = stmt->reset(); !st) return st;
  }
  return {};
}

// The read and its marks share one write transaction: a failed mark leaves
// every row pending, and two overlapping drains never return the same row.
Result<std::vector<protocol::Message>> drain_with(std::string_view id, const fs::path& base, std::string_view select) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  // Purging inside the transaction means the select, which has no ttl filter, sees no expired row.
  if (auto st = purge_expired(*conn); !st) return st.error();
  auto rows = select_rows(*conn, select);
  if (!rows) return rows.error();
  std::vector<protocol::Message> messages;
  messages.reserve(rows->size());
  for (auto& row : *rows) {
    // Rows are delivered one at a time; any failure returns before the commit.
    if (auto st = deliver_rows(*conn, {row.id}); !st) return st.error();
    messages.push_back(protocol::stored_message(std::move(row.from_id), std::move(row.body)));
  }
  if (auto st = tx->commit(); !st) return st.error();
  return messages;
}

// One statement with no explicit transaction; the marker is touched only when the insert
// succeeded.
Status insert(std::string_view recipient, std::string_view from, std::string_view body, const fs::path& base,
              std::string_view sql) {
  auto conn = open(recipient, base);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(sql);
  if (!stmt) return stmt.error();
  const int64_t now = now_epoch();
  // All four binds run before any result is checked; the first failure in bind order is returned.
  for (auto st : {stmt->bind(1, from), stmt->bind(2, body), stmt->bind(3, now), stmt->bind(4, int64_t{0})}) {
    if (!st) return st;
  }
  if (auto done = stmt->step(); !done) return done.error();
  // Touched after the row is stored, so a reader that sees the new stamp finds the row; a failed
  // touch is ignored.
  touch_has_messages(recipient, base);
  return {};
}

Result<int64_t> count_on(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  // ?1 is now, the same threshold purge_expired uses for expiry.
  if (auto st = stmt->bind(1, now_epoch()); !st) return st.error();
  return counted(*stmt);
}

Result<int64_t> count(std::string_view id, const fs::path& base, std::string_view sql) {
  auto conn = open(id, base);
  if (!conn) return conn.error();
  return count_on(*conn, sql);
}

}  // namespace

std::optional<SpoolRow> row_of(const sqlite::Statement& stmt) {
  auto row = read_drained(stmt);
  auto created = stmt.column_int64(3);
  if (!row || !created) return std::nullopt;
  return SpoolRow{row->id, std::move(row->from_id), std::move(row->body), *created};
}

Result<int64_t> counted(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return row.error();
  // A COUNT always yields one row, so none is reported as a SQLite error rather than zero.
  if (!*row) return Error("count query returned no row", ErrorKind::Sqlite);
  return stmt.column_int64(0);
}

Result<int64_t> pending_count_on(sqlite::Connection& conn) { return count_on(conn, COUNT_ALL); }

Status mark_rows(sqlite::Connection& conn, const std::vector<int64_t>& row_ids) {
  if (auto st = each_row(conn, MARK, row_ids); !st) return st;
  return spool_parts::forget(conn, row_ids);
}

Status end_holds(sqlite::Connection& conn, const std::vector<int64_t>& row_ids) {
  return each_row(conn, END_HOLD, row_ids);
}

Status deliver_rows(sqlite::Connection& conn, const std::vector<int64_t>& row_ids) {
  if (auto st = mark_rows(conn, row_ids); !st) return st;
  return end_holds(conn, row_ids);
}

// The id is checked before any directory or file is created.
Result<sqlite::Connection> open(std::string_view id, const fs::path& base, std::string* mended) {
  if (!veskery::is_perch_id(id)) {
    return Error(fmt::format("invalid perch id '{}': must be one plain path component", id));
  }
  const fs::path dir = veskery::perch_dir_in(base, id);
  if (auto st = ensure_private_dir(dir); !st) return st.error();
  if (auto st = veskery::check_private_dir(dir); !st) return st.error();
  // WAL lets a poll read while senders write.
  const fs::path file = veskery::spool_file_in(dir);
  auto conn = sqlite::Connection::open_wal(file, spool_schema::SCHEMA_VERSION, spool_schema::upgrade);
  if (!conn) return conn;
  // A mend that fails leaves the spool to be read as it is: the parts'
  // bookkeeping never fails a read or a mark (see spool_parts), and the next
  // open tries again.
  auto damage = spool_schema::mend_parts(*conn);
  // `mended` is written only when the mend succeeded and named something; otherwise the caller's
  // string is left as it was.
  if (mended != nullptr && damage && *damage) *mended = std::move(**damage);
  return conn;
}

Status spool_message(std::string_view recipient, std::string_view from, std::string_view body,
                     const fs::path& base) {
  return insert(recipient, from, body, base, INSERT_NORMAL);
}

Status spool_message_deferred(std::string_view recipient, std::string_view from, std::string_view body,
                              const fs::path& base) {
  return insert(recipient, from, body, base, INSERT_DEFERRED);
}

// An empty list opens nothing and leaves the marker alone. All bodies share one created_at, and
// their ids keep their order.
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
  // The marker is touched once, after the commit, never for a batch that rolled back.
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

// Unlike select_rows, a column that cannot be read fails the drain here, so the row is neither
// returned nor marked.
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
  // The select is reset before the same connection writes the marks, so it is not left mid-step.
  if (auto st = stmt->reset(); !st) return st.error();
  if (auto st = deliver_rows(*conn, {row.id}); !st) return st.error();
  if (auto st = tx->commit(); !st) return st.error();
  return std::optional<protocol::Message>(protocol::stored_message(std::move(row.from_id), std::move(row.body)));
}

// Nothing is marked, but expired rows are still deleted before reading, so peeking writes to the
// spool.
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
    if (auto row = row_of(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

constexpr std::string_view SELECT_LAST_ID = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view SELECT_SAME_AFTER =
    "SELECT 1 FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3 LIMIT 1";

Result<int64_t> last_row_id(std::string_view id, const fs::path& base) {
  std::error_code ec;
  // Checking for the file first keeps open() from creating a spool; an error from exists counts as
  // no file and gives 0.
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

// A writer that read last_row_id as 41 before inserting asks with after_id 41: any row from 42 on
// with the same sender and body answers true.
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
  // The step's own result is the answer: true when a matching row was found, false when none.
  return stmt->step();
}

std::optional<DrainLock> DrainLock::try_acquire(std::string_view id, const fs::path& base) {
  if (!veskery::is_perch_id(id)) return std::nullopt;
  const fs::path dir = veskery::perch_dir_in(base, id);
  if (!ensure_private_dir(dir)) return std::nullopt;
  const fs::path path = veskery::drain_lock_file_in(dir);
  // O_NOFOLLOW refuses a link at the lock path; the file is created when missing and never
  // deleted.
  fd::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; the fd's destructor
  // releases it.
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
  // changes() gives the rows the delete just removed.
  const int64_t removed = conn->changes();
  // Nothing deleted means no pages freed, so the page check is skipped.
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
  // With 1000 pages of which 600 are free, 1200 > 1000 and the file is rewritten; with 400 free it
  // is kept.
  if (pages("PRAGMA freelist_count") * 2 > pages("PRAGMA page_count")) {
    if (auto st = conn->exec("VACUUM"); !st) return st.error();
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return removed;
}

Status mark_delivered(std::string_view id, const std::vector<int64_t>& row_ids, const fs::path& base) {
  // An empty list returns before opening, so no spool is created for it.
  if (row_ids.empty()) return {};
  auto conn = open(id, base);
  if (!conn) return conn.error();
  auto tx = sqlite::Transaction::begin(*conn);
  if (!tx) return tx.error();
  if (auto st = deliver_rows(*conn, row_ids); !st) return st;
  return tx->commit();
}

Status purge_expired(sqlite::Connection& conn) {
  auto stmt = conn.prepare(PURGE);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, now_epoch()); !st) return st;
  if (auto done = stmt->step(); !done) return done.error();
  return {};
}

// Every timestamp and expiry threshold here comes from this one clock in whole seconds.
int64_t now_epoch() { return time::now_secs_or_stop(); }

// Touched in place, not replaced: readers compare its times (and inode), and
// trust none younger than the settle time, so a new inode adds nothing. Never
// through a link, and a FIFO planted there fails at once instead of blocking.
// The message is stored either way: a marker that cannot be written only
// delays its notice.
void touch_has_messages(std::string_view recipient, const fs::path& base) {
  // A recipient that is not a plain component gets no marker; the path would leave the perch
  // directory.
  if (!veskery::is_plain_component(recipient)) return;
  const fs::path marker = veskery::has_messages_file_in(veskery::perch_dir_in(base, recipient));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

MarkerStamp marker_stamp(std::string_view id, const fs::path& base) {
  struct stat st {};
  // A missing marker, or any failed stat, gives the default stamp with exists false.
  if (::stat(veskery::has_messages_file_in(veskery::perch_dir_in(base, id)).c_str(), &st) != 0) return {};
  // Times are turned into nanoseconds: 5 s and 200 ns give 5000000200.
  return {true, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

bool marker_settled(const MarkerStamp& stamp) {
  // 100 ms, in nanoseconds.
  constexpr int64_t SETTLE_NS = 100'000'000;
  if (!stamp.exists) return true;
  const int64_t now_ns = time::now_ns();
  // Both times must be older than the settle time: a marker touched 50 ms ago is not settled, even
  // when its mtime looks older.
  return now_ns - stamp.mtime_ns > SETTLE_NS && now_ns - stamp.ctime_ns > SETTLE_NS;
}

}  // namespace vesk::spool
