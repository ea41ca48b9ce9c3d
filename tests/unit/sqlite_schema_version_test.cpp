// A WAL database opens with its set-up once: the set-up stamps the schema
// version, later opens only read it. Closing leaves the WAL in place without a
// checkpoint, and every commit stays readable by the next opener.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "road/spool.hpp"
#include "support/temp_dir.hpp"

namespace vesk::sqlite {
namespace {

namespace fs = std::filesystem;

int64_t scalar(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  return *stmt->column_int64(0);
}

std::string text(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  return *stmt->column_text(0);
}

struct CountingSetup {
  int runs = 0;
  Connection::Setup fn() {
    return [this](Connection& c) {
      ++runs;
      return c.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
    };
  }
};

TEST(SqliteSchemaVersion, SetUpRunsUntilTheVersionIsStampedAndAgainForANewerOne) {
  test::TempDir dir;
  const fs::path db = dir.path() / "x.db";
  CountingSetup setup;
  for (int i = 0; i < 3; ++i) {
    auto conn = Connection::open_wal(db, 1, setup.fn());
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), 1);
    EXPECT_EQ(text(*conn, "PRAGMA journal_mode"), "wal");
  }
  EXPECT_EQ(setup.runs, 1);
  auto newer = Connection::open_wal(db, 2, setup.fn());
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(setup.runs, 2);
  EXPECT_EQ(scalar(*newer, "PRAGMA user_version"), 2);
}

TEST(SqliteSchemaVersion, AFailedSetUpStampsNothing) {
  test::TempDir dir;
  const fs::path db = dir.path() / "x.db";
  auto bad = Connection::open_wal(db, 1, [](Connection& c) {
    (void)c.exec("CREATE TABLE t (v INTEGER)");
    return c.exec("THIS IS NOT SQL");
  });
  ASSERT_FALSE(bad.ok());
  CountingSetup setup;
  auto conn = Connection::open_wal(db, 1, setup.fn());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(setup.runs, 1);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM t"), 0);
}

TEST(SqliteSchemaVersion, CommitsLiveInTheKeptWalAndReachEveryLaterReader) {
  test::TempDir dir;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool::spool_message("p", "a", "m" + std::to_string(i), dir.path()).ok());
  const fs::path db = dir.path() / "p" / "spool.db";
  // No checkpoint at close: the WAL holds the commits.
  ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
  EXPECT_GT(fs::file_size(fs::path(db.string() + "-wal")), 0u);
  // A reader that knows nothing of our set-up (doctor's plain open, sqlite3).
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM messages", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 5);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  auto pending = spool::pending_count("p", dir.path());
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, 5);
}

// Every open is the first after a close, so SQLite rebuilds its WAL index and
// forgets what it had already copied into the file: unless a connection starts
// the log over, it grew by every commit (about 2.5 MB here) and every open
// read all of it.
TEST(SqliteSchemaVersion, ALongWalStartsOverAndNoCommitIsLost) {
  test::TempDir dir;
  const int sends = 300;
  const fs::path wal = dir.path() / "p" / "spool.db-wal";
  uintmax_t largest = 0;
  for (int i = 0; i < sends; ++i) {
    ASSERT_TRUE(spool::spool_message("p", "a", "m" + std::to_string(i), dir.path()).ok());
    largest = std::max(largest, fs::file_size(wal));
  }
  EXPECT_LT(largest, 512u * 1024) << "the WAL grew with every commit";
  auto drained = spool::drain_all("p", dir.path());
  ASSERT_TRUE(drained.ok());
  ASSERT_EQ(drained->size(), static_cast<size_t>(sends));
  EXPECT_EQ(drained->front().body, "m0");
  EXPECT_EQ(drained->back().body, "m" + std::to_string(sends - 1));
}

}  // namespace
}  // namespace vesk::sqlite
