/*
 * Exercises the SQLite wrapper through one connection per test: typed column reads that fail with
 * a message naming the column and its stored type, SQLite's own error text passed through,
 * transactions that roll back unless committed, savepoints that undo only their own step inside a
 * transaction, and opens of missing directories and non-database files. Each test starts from a
 * fresh t.db under a scoped home directory.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/scoped_home.hpp"

namespace vesk::sqlite {
namespace {

// Members are initialised in declaration order, so home must stay above conn, whose path is built
// from it.
class SqliteTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  Connection conn = Connection::open(home.path() / "t.db").value();

  // Assumes the test has already created table t; step() yields true when a row is ready.
  int64_t count() {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(*stmt->step());
    return *stmt->column_int64(0);
  }
};

TEST_F(SqliteTest, TypedReadsNameTheColumnAndItsType) {
  // The columns have no declared type, so SQLite keeps each value with its own storage class and
  // the reads below see INTEGER and TEXT exactly as bound.
  ASSERT_TRUE(conn.exec("CREATE TABLE t (n, s)").ok());
  auto ins = conn.prepare("INSERT INTO t (n, s) VALUES (?1, ?2)");
  ASSERT_TRUE(ins->bind(1, int64_t{42}).ok());
  ASSERT_TRUE(ins->bind(2, std::string_view("a\0b", 3)).ok());
  auto done = ins->step();
  ASSERT_TRUE(done.ok()) << done.error().message;
  // A finished INSERT steps to "no row", which the wrapper reports as false.
  ASSERT_FALSE(*done);
  EXPECT_EQ(conn.changes(), 1);

  auto sel = conn.prepare("SELECT n, s, NULL AS absent FROM t");
  ASSERT_TRUE(sel.ok()) << sel.error().message;
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->column_int64(0), 42);
  EXPECT_EQ(*sel->column_text(1), std::string("a\0b", 3));
  // A type mismatch is an error, not a conversion; the message gives index, column name, stored
  // type and expected type.
  auto wrong = sel->column_text(0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(wrong.error().message, "column 0 (n) holds INTEGER, expected TEXT");
  EXPECT_EQ(sel->column_int64(2).error().message, "column 2 (absent) holds NULL, expected INTEGER");
  EXPECT_FALSE(sel->column_int64(7).ok());
  EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  auto bad = conn.prepare("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;
  auto st = conn.exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "no such table: missing");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(conn.exec("CREATE TABLE t (n)").ok());
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(), 1);
}

// A step under a savepoint that fails takes back what it did alone: the
// transaction around it goes on, and commits what came before and after.
TEST_F(SqliteTest, ASavepointTakesBackAFailedStepAlone) {
  ASSERT_TRUE(conn.exec("CREATE TABLE t (n)").ok());
  auto tx = Transaction::begin(conn);
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)").ok());
  // The savepoint's failure undoes the insert of 2 only; 1 from before and 4 from the next
  // savepoint survive the commit, giving "1,4".
  const auto failed = conn.savepoint([&]() -> Status {
    if (auto st = conn.exec("INSERT INTO t VALUES (2)"); !st) return st;
    return conn.exec("INSERT INTO missing VALUES (3)");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no such table: missing");
  EXPECT_TRUE(conn.in_transaction());
  ASSERT_TRUE(conn.savepoint([&] { return conn.exec("INSERT INTO t VALUES (4)"); }).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(conn.in_transaction());
  // The ordered subquery fixes the order group_concat sees, so the text can be compared exactly.
  auto rows = conn.prepare("SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY n)");
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(*rows->column_text(0), "1,4");
}

TEST_F(SqliteTest, OpenFailsOnGarbageFileAndInMissingDirectory) {
  EXPECT_FALSE(Connection::open(home.path() / "no" / "such" / "dir.db").ok());
  {
    auto c = Connection::open(home.path() / "t.db");
    ASSERT_TRUE(c.ok());
  }
  auto garbage = home.path() / "garbage.db";
  FILE* f = std::fopen(garbage.c_str(), "w");
  std::fputs("this is not a database, just some text long enough to fill a header block......", f);
  std::fclose(f);
  auto g = Connection::open(garbage);
  // Opening succeeds on garbage; the first statement that reads the file is what fails.
  ASSERT_TRUE(g.ok()) << "SQLite reads the header lazily";
  auto st = g->exec("CREATE TABLE IF NOT EXISTS x (a)");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "file is not a database");
}

}  // namespace
}  // namespace vesk::sqlite
