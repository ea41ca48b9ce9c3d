#include "common/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/fd.hpp"

namespace vesk::sqlite {
namespace {

Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db), ErrorKind::Sqlite); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "unknown";
  }
}

// Databases hold message bodies and addresses: a new file is private to the
// user. SQLite gives its -wal and -shm companions the database file's mode.
void create_private_if_missing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// SQLite forgets, between processes, which frames of the WAL it has already
// copied into the database: the first opener rebuilds the WAL index from the
// whole log and counts every frame as new, so a log is started over only by a
// connection that copied it and then writes. Each of our processes opens,
// commits and exits, so the log would grow for ever and every open would read
// all of it. A connection whose commit found the log long therefore, as it
// closes, copies it and writes once more, which starts the log over from its
// first frame. The file keeps its size: later commits overwrite it, and a
// synced overwrite is much cheaper than a synced append, which must also write
// the file's new size.
constexpr int WAL_RESTART_FRAMES = 64;

int note_long_wal(void* long_wal, sqlite3* /*db*/, const char* /*name*/, int frames) {
  if (frames >= WAL_RESTART_FRAMES) *static_cast<bool*>(long_wal) = true;
  return SQLITE_OK;
}

// SQLite syncs a WAL's directory the first time a process syncs a WAL it
// opened with the right to create it, whether or not it created it, so every
// one of our short processes paid a second sync per commit. A WAL that is
// already there is opened without that right: only the process that creates
// the file syncs its directory (and a set-up commit syncs it again, in case
// the creator died before its first sync).
int open_existing_wal_plainly(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                              int* out_flags) {
  auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr &&
      ::access(name, F_OK) == 0 &&
      system->xOpen(system, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
    return SQLITE_OK;
  }
  return system->xOpen(system, name, file, flags, out_flags);
}

// The system's VFS with that one change, registered once per process.
const char* vfs_name() {
  static sqlite3_vfs vfs = [] {
    sqlite3_initialize();
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    sqlite3_vfs ours = *system;
    ours.pNext = nullptr;
    ours.zName = "vesk";
    ours.pAppData = system;
    ours.xOpen = open_existing_wal_plainly;
    return ours;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  create_private_if_missing(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name());
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? sqlite_error(db) : Error(sqlite3_errstr(rc), ErrorKind::Sqlite);
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), long_wal_(std::move(other.long_wal_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    long_wal_ = std::move(other.long_wal_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ != nullptr && long_wal_ && *long_wal_) restart_wal();
  sqlite3_close(db_);
  db_ = nullptr;
}

// Never waits: while another connection reads or writes, the log stays as it
// is and the next long commit tries again. The write is the schema version
// rewritten unchanged, inside one transaction so that it cannot undo another
// process's newer version.
void Connection::restart_wal() {
  sqlite3_busy_timeout(db_, 0);
  int frames = -1, copied = -2;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, &frames, &copied) != SQLITE_OK ||
      frames != copied) {
    return;
  }
  auto tx = Transaction::begin(*this);
  if (!tx) return;
  auto version = user_version();
  if (!version || !exec(fmt::format("PRAGMA user_version = {}", *version).c_str())) return;
  (void)tx->commit();
}

Status Connection::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errmsg(db_), ErrorKind::Sqlite);
    sqlite3_free(msg);
    return err;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Error("statement too long", ErrorKind::Sqlite);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return sqlite_error(db_);
  }
  if (stmt == nullptr) return Error("empty statement", ErrorKind::Sqlite);
  return Statement(db_, stmt);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::locked() const {
  const int rc = sqlite3_errcode(db_) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Status Connection::savepoint(const std::function<Status()>& step) {
  if (auto st = exec("SAVEPOINT step"); !st) return st;
  Status done = step();
  if (done) return exec("RELEASE step");
  // Fails only when the transaction is gone already, which the caller learns
  // from in_transaction().
  if (exec("ROLLBACK TO step")) (void)exec("RELEASE step");
  return done;
}

// Asking first keeps the usual open (a database already in WAL mode) to a
// read: only a new file needs the change, which takes a write lock.
Status Connection::use_wal() {
  auto stmt = prepare("PRAGMA journal_mode");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (*row) {
    auto mode = stmt->column_text(0);
    if (mode && *mode == "wal") return {};
  }
  stmt = prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return stmt.error();
  row = stmt->step();
  if (!row) return row.error();
  return {};
}

Result<int64_t> Connection::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return int64_t{0};
  return stmt->column_int64(0);
}

// The schema and its version are written in one transaction, so a reader that
// sees the version sees the whole schema; a concurrent opener that got here
// first leaves nothing to do.
Status Connection::set_up(int schema_version, const Setup& setup) {
  if (auto st = use_wal(); !st) return st;
  auto tx = Transaction::begin(*this);
  if (!tx) return tx.error();
  auto current = user_version();
  if (!current) return current.error();
  if (*current >= schema_version) return tx->commit();
  if (auto st = setup(*this); !st) return st;
  if (auto st = exec(fmt::format("PRAGMA user_version = {}", schema_version).c_str()); !st) return st;
  return tx->commit();
}

Result<Connection> Connection::open_wal(const std::filesystem::path& path, int schema_version, const Setup& setup) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  auto conn = open(path);
  if (!conn) return conn.error();
  sqlite3_db_config(conn->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(conn->db_, note_long_wal, conn->long_wal_.get());
  for (int attempt = 0;; ++attempt) {
    auto current = conn->user_version();
    if (current && *current >= schema_version) break;
    Status st = current ? conn->set_up(schema_version, setup) : Status(current.error());
    if (st) {
      fd::sync_dir(path.parent_path());
      break;
    }
    if (!conn->locked()) return st.error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return st.error();
    // Short, growing pauses: the other process's set-up or close takes a few
    // milliseconds; the statements' own waits share what is left of the budget.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(std::min(1 << attempt, 20))));
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    sqlite3_busy_timeout(conn->db_, static_cast<int>(std::max<int64_t>(rest.count(), 1)));
  }
  sqlite3_busy_timeout(conn->db_, BUSY_TIMEOUT_MS);
  return conn;
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  // SQLite binds NULL for a null pointer; an empty view must stay the empty text,
  // or NOT NULL columns refuse an anonymous sender.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return sqlite_error(db_);
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Error Statement::column_type_error(int index, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error(fmt::format("column {} ({}) holds {}, expected {}", index, name != nullptr ? name : "?",
                           type_name(sqlite3_column_type(stmt_, index)), wanted),
               ErrorKind::Sqlite);
}

Result<int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return Error(fmt::format("column {} out of range", index), ErrorKind::Sqlite);
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return column_type_error(index, "INTEGER");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return Error(fmt::format("column {} out of range", index), ErrorKind::Sqlite);
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return column_type_error(index, "TEXT");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int len = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(len));
}

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st) return st.error();
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

Transaction::~Transaction() {
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->handle()) == 0) {
    (void)conn_->exec("ROLLBACK");
  }
}

Status Transaction::commit() {
  if (conn_ == nullptr) return Error("transaction already finished", ErrorKind::Sqlite);
  if (auto st = conn_->exec("COMMIT"); !st) return st;  // the destructor rolls back
  conn_ = nullptr;
  return {};
}

Result<Blob> Blob::open(Connection& conn, const char* table, const char* column, int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(conn.handle(), "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    Error err = sqlite_error(conn.handle());
    sqlite3_blob_close(blob);
    return err;
  }
  return Blob(conn.handle(), blob);
}

Blob::Blob(Blob&& other) noexcept : db_(other.db_), blob_(other.blob_) { other.blob_ = nullptr; }

Blob::~Blob() { sqlite3_blob_close(blob_); }

size_t Blob::size() const { return static_cast<size_t>(std::max(sqlite3_blob_bytes(blob_), 0)); }

Result<std::string> Blob::read(size_t at, size_t n) const {
  const size_t total = size();
  if (at >= total) return std::string();
  const size_t count = std::min({n, total - at, static_cast<size_t>(INT_MAX)});
  std::string out(count, '\0');
  if (sqlite3_blob_read(blob_, out.data(), static_cast<int>(count), static_cast<int>(at)) != SQLITE_OK) {
    return sqlite_error(db_);
  }
  return out;
}

}  // namespace vesk::sqlite
