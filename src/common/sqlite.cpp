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
// whole log and counts every frame as new. Each of our processes opens, commits
// and exits, so the log would never start over: it would grow for ever, and
// every open would read it all. Past a small size, the commit that reaches it
// therefore copies the log into the database and empties it. It does not wait:
// while another connection reads, the next commit tries again.
constexpr int WAL_TRUNCATE_FRAMES = 64;

int truncate_long_wal(void* /*unused*/, sqlite3* db, const char* name, int frames) {
  if (frames < WAL_TRUNCATE_FRAMES) return SQLITE_OK;
  sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return SQLITE_OK;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  create_private_if_missing(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? sqlite_error(db) : Error(sqlite3_errstr(rc), ErrorKind::Sqlite);
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { sqlite3_close(db_); }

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
  if (*current == schema_version) return tx->commit();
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
  sqlite3_wal_hook(conn->db_, truncate_long_wal, nullptr);
  for (int attempt = 0;; ++attempt) {
    auto current = conn->user_version();
    if (current && *current == schema_version) break;
    Status st = current ? conn->set_up(schema_version, setup) : Status(current.error());
    if (st) break;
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

}  // namespace vesk::sqlite
