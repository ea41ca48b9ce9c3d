// A small RAII layer over the SQLite C API: connections and prepared
// statements, bound parameters only, typed column reads that check the type.
// Every error carries SQLite's own message and the kind Sqlite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace vesk::sqlite {

// How long a statement, or an open with its set-up, waits for a locked
// database before it fails. The one place this budget is set.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

class Statement;

class Connection {
 public:
  // Opens read-write, creating the file (mode 0600) when missing; the busy
  // timeout applies from the first statement on.
  static Result<Connection> open(const std::filesystem::path& path);

  // Statements that make a freshly opened database ready (its schema). They
  // may run at the same moment in several processes.
  using Setup = std::function<Status(Connection&)>;

  // open, then, unless the file already carries `schema_version` (or a newer
  // one) as its user_version, WAL journal mode and `setup` (which then stores
  // that version, only when it succeeded). A current database thus costs one
  // read of its header. A file of a newer version is used as it is, never
  // set back: its schema is a later one's, and this one reads what it knows. SQLite
  // does not call its busy handler on every lock: switching the journal mode,
  // or a read transaction that must grow into a write, fails at once while
  // another process creates the file or recovers its WAL. Such a set-up is run
  // again until it succeeds or the one busy budget is spent.
  //
  // The connection leaves the WAL and its index in place when it closes,
  // without a checkpoint: a commit is durable in the WAL. A connection whose
  // commit found the WAL long copies it into the file as it closes, and starts
  // it over.
  static Result<Connection> open_wal(const std::filesystem::path& path, int schema_version, const Setup& setup);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that take no parameters; rows are discarded.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Whether the most recent failure was another connection's lock
  // (SQLITE_BUSY or SQLITE_LOCKED), a failure that waiting can end.
  bool locked() const;
  // Whether a transaction is open (SQLite ends one by itself on some
  // failures, a full disk among them).
  bool in_transaction() const;
  // Runs `step` under a savepoint: when it fails, what it changed is rolled
  // back and a transaction around it goes on as it was. Its status is the
  // step's; a failure that ended the transaction around it too leaves
  // in_transaction() false.
  Status savepoint(const std::function<Status()>& step);

  sqlite3* handle() const { return db_; }
  // The schema version the file carries (PRAGMA user_version).
  Result<int64_t> user_version();

 private:
  explicit Connection(sqlite3* db) : db_(db), long_wal_(std::make_unique<bool>(false)) {}
  void close();
  void restart_wal();
  Status use_wal();
  Status set_up(int schema_version, const Setup& setup);
  sqlite3* db_ = nullptr;
  // Set by SQLite's WAL hook, so it lives where a move does not take it.
  std::unique_ptr<bool> long_wal_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Text is copied.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view value);

  // true when a row is ready to read, false when the statement has finished.
  Result<bool> step();
  // Makes the statement ready to run again; bindings stay.
  Status reset();

  // Reads of the current row's columns (numbered from 0). A value of another
  // SQLite type is an error naming the column and the type it holds.
  Result<int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error column_type_error(int index, const char* wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One TEXT or BLOB value of one row, read a slice at a time: only the pages
// that hold the slice (and the links that lead to them) are read, never the
// whole value.
class Blob {
 public:
  // Read-only; fails when the row is missing or the value is neither text
  // nor a blob.
  static Result<Blob> open(Connection& conn, const char* table, const char* column, int64_t rowid);

  Blob(Blob&& other) noexcept;
  Blob& operator=(Blob&&) = delete;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();

  // Its size in bytes.
  size_t size() const;
  // Up to `n` bytes from `at` (fewer at its end, none past it).
  Result<std::string> read(size_t at, size_t n) const;

 private:
  Blob(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
};

// "BEGIN IMMEDIATE" on construction (see begin); rolled back on destruction
// unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_ = nullptr;  // null once committed or moved from
};

}  // namespace vesk::sqlite
