// A spool read in bounded batches, locked to one reader, and shrinking once
// its delivered rows have aged past the retention period.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "road/spool_take.hpp"
#include "support/scoped_home.hpp"

namespace vesk::spool {
namespace {

class SpoolRetention : public ::testing::Test {
 protected:
  test::ScopedHome home;
  fs::path base = veskery::veskery_dir();

  // Opens a fresh connection for each statement; a failed ASSERT here returns only from this
  // helper, so the calling test keeps running.
  void exec(const std::string& sql) {
    auto conn = open("p", base);
    ASSERT_TRUE(conn) << conn.error().message;
    auto st = conn->exec(sql.c_str());
    ASSERT_TRUE(st) << st.error().message;
  }

  // `count` rows of `size` bytes each, created at `created_at`.
  void insert_rows(int count, size_t size, int64_t created_at, bool delivered) {
    // The recursive CTE counts i from 1 to `count`, so one statement inserts every row. Each body
    // is 'm', the number and `size` zero bytes; for example, 200 rows of 64 KiB make about 12.8
    // MB, enough to pass the 10 MiB check below.
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'bob', 'm' || i || zeroblob({}), {}, {} "
        "FROM n",
        count, size, created_at, delivered ? 1 : 0));
  }

  // A failed stat leaves `st` zeroed, so a missing file reads as size 0.
  int64_t file_size() const {
    struct stat st {};
    ::stat((base / "p" / "spool.db").c_str(), &st);
    return st.st_size;
  }
};

TEST_F(SpoolRetention, BatchesAreBoundedByRowsAndBytesAndFollowTheCursor) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool_message("p", "bob", std::string(1000, 'a' + i), base));
  struct Case {
    int64_t after;
    spool_take::BatchLimits limits;
    std::vector<int64_t> ids;
  };
  // Five rows of 1000 bytes each. With a 2500-byte limit the running total is 1000, 2000, then
  // 3000, which reaches the limit, so the batch ends after row 3. A 10-byte limit still returns
  // row 1. After cursor 5 nothing is left.
  const Case cases[] = {
      {0, {3, 1 << 20}, {1, 2, 3}},
      {3, {3, 1 << 20}, {4, 5}},
      {0, {100, 2500}, {1, 2, 3}},  // stops once the bytes reach the limit
      {0, {100, 10}, {1}},          // the first row always comes
      {5, {100, 1 << 20}, {}},
  };
  for (const auto& c : cases) {
    auto rows = spool_take::peek_batch("p", base, c.after, c.limits);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << "after " << c.after;
  }
  // After rows 1 and 2 are marked, a read from cursor 0 starts at row 3 and returns rows 3 to 5.
  ASSERT_TRUE(mark_delivered("p", {1, 2}, base));
  auto rows = spool_take::peek_batch("p", base, 0, {100, 1 << 20});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->front().id, 3) << "delivered rows are not read again";
}

TEST_F(SpoolRetention, OnlyOneReaderHoldsTheDrainLock) {
  auto first = DrainLock::try_acquire("p", base);
  ASSERT_TRUE(first);
  EXPECT_FALSE(DrainLock::try_acquire("p", base)) << "a second reader must wait its turn";
  EXPECT_TRUE(DrainLock::try_acquire("q", base)) << "other perches are not held";
  first.reset();
  EXPECT_TRUE(DrainLock::try_acquire("p", base));
  // "." is refused as an id, so no lock is taken for it.
  EXPECT_FALSE(DrainLock::try_acquire(".", base));
}

TEST_F(SpoolRetention, DeliveredRowsOlderThanADayGoAndTheFileShrinks) {
  const int64_t now = now_epoch();
  insert_rows(200, 64 * 1024, now - 2 * DELIVERED_RETENTION_SECS, /*delivered=*/true);
  insert_rows(3, 100, now - 2 * DELIVERED_RETENTION_SECS, /*delivered=*/false);  // old, never printed
  ASSERT_TRUE(spool_message("p", "bob", "fresh", base));
  // Ids 1 to 203 come from insert_rows, so the fresh message is row 204.
  ASSERT_TRUE(mark_delivered("p", {204}, base));  // delivered, but young
  // Truncating the WAL moves every page into spool.db, so file_size measures the whole database.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const int64_t before = file_size();
  ASSERT_GT(before, 10 << 20);

  auto removed = purge_delivered("p", base);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 200);
  EXPECT_LT(file_size(), before / 10) << "the space goes back to the disk";
  EXPECT_EQ(pending_count("p", base).value(), 3) << "undelivered rows stay, however old";
  auto again = purge_delivered("p", base);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "the young delivered row stays";
}

}  // namespace
}  // namespace vesk::spool
