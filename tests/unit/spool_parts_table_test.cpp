// The spool's `parts` table as a damaged or planted spool may have it: gone,
// a view, an index of that name, other columns, no key, rows whose numbers
// name no part. The next open makes the table right and says what it found
// once; a record that does not fit its message is no progress; and the
// parts' bookkeeping never undoes a message's delivered mark.
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "road/doctor.hpp"
#include "road/spool.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_parts.hpp"
#include "road/spool_schema.hpp"
#include "road/spool_take.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::spool {
namespace {

using spool_parts::Parts;

constexpr const char* ALL_COLUMNS =
    "id INTEGER NOT NULL, tag TEXT NOT NULL, session TEXT NOT NULL, next_part INTEGER NOT NULL, of_parts INTEGER "
    "NOT NULL, body_at INTEGER NOT NULL, raw INTEGER NOT NULL, kept INTEGER NOT NULL DEFAULT 0";

// A table of parts in place of the one made, and what an open says of it.
struct Shape {
  const char* what;
  std::string sql;  // run over a spool of this version on a plain connection
  const char* said;
};

std::vector<Shape> damaged_shapes() {
  const std::string drop = "DROP TABLE parts;";
  return {
      {"gone", drop, "no parts table"},
      {"a view", drop + "CREATE VIEW parts AS SELECT id, '' AS tag, from_id AS session, 2 AS next_part, 3 AS "
                        "of_parts, 1 AS body_at, 0 AS raw FROM messages",
       "a view named parts"},
      {"an index", drop + "CREATE INDEX parts ON messages(body)", "an index named parts"},
      {"other columns", drop + "CREATE TABLE parts (id INTEGER NOT NULL, tag TEXT NOT NULL, note TEXT NOT NULL, "
                               "PRIMARY KEY (id, tag))",
       "a parts table with other columns"},
      {"a column more", drop + "CREATE TABLE parts (" + ALL_COLUMNS + ", note TEXT NOT NULL, PRIMARY KEY (id, tag))",
       "a parts table with other columns"},
      {"untyped columns", drop + "CREATE TABLE parts (id, tag, session, next_part, of_parts, body_at, raw, PRIMARY "
                                 "KEY (id, tag))",
       "a parts table with other columns"},
      {"no key", drop + "CREATE TABLE parts (" + ALL_COLUMNS + ")", "a parts table without its key"},
      {"the key the other way", drop + "CREATE TABLE parts (" + ALL_COLUMNS + ", PRIMARY KEY (tag, id))",
       "a parts table without its key"},
  };
}

class SpoolPartsTable : public ::testing::Test {
 protected:
  test::ScopedHome home;
  fs::path base = veskery::veskery_dir();

  // A spool of this version with three waiting messages (the first 100
  // bytes long), then `sql` on a connection that mends nothing.
  void make(const std::string& sql, const std::string& id = "p") {
    fs::remove_all(base / id);
    for (const std::string body : {std::string(100, 'x'), std::string("two"), std::string("three")}) {
      ASSERT_TRUE(spool_message(id, "bob", body, base).ok());
    }
    plain_exec(sql, id);
  }

  sqlite::Connection plain(const std::string& id = "p") {
    auto conn = sqlite::Connection::open(base / id / "spool.db");
    if (!conn) throw std::runtime_error(conn.error().message);
    return std::move(*conn);
  }

  void plain_exec(const std::string& sql, const std::string& id = "p") {
    auto conn = plain(id);
    auto st = conn.exec(sql.c_str());
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  std::vector<int64_t> ints(const std::string& sql, const std::string& id = "p") {
    auto conn = plain(id);
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    std::vector<int64_t> out;
    while (*stmt->step()) out.push_back(*stmt->column_int64(0));
    return out;
  }

  std::optional<std::string> damage(const std::string& id = "p") {
    auto conn = plain(id);
    auto found = spool_schema::parts_damage(conn);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : std::optional<std::string>("unreadable");
  }

  std::vector<int64_t> pending(const std::string& id = "p") {
    return ints("SELECT id FROM messages WHERE delivered = 0 ORDER BY id", id);
  }
};

// Gone, a view, an index or another shape at this version: nothing stopped
// the upgrade, so only the open meets it. It is made right there, said once
// to the reader that asks, and the split messages' bookkeeping works again.
TEST_F(SpoolPartsTable, EachDamagedShapeIsMadeRightAtTheNextOpenAndSaidOnce) {
  for (const auto& shape : damaged_shapes()) {
    SCOPED_TRACE(shape.what);
    make(shape.sql);
    EXPECT_EQ(damage(), std::optional<std::string>(shape.said));
    spool_take::Mended mended;
    const auto rows = spool_take::peek_batch("p", base, 0, {}, &mended);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(mended.parts, shape.said);
    EXPECT_EQ(damage(), std::nullopt);
    mended = {};
    ASSERT_TRUE(spool_take::peek_batch("p", base, 0, {}, &mended).ok());
    EXPECT_EQ(mended.parts, "") << "said once";
    EXPECT_EQ(pending(), (std::vector<int64_t>{1, 2, 3})) << "no message touched";
    EXPECT_EQ(ints("PRAGMA user_version"), std::vector<int64_t>{spool_schema::SCHEMA_VERSION});

    const Parts parts{1, "s", 2, 3, 50, false};
    ASSERT_TRUE(spool_holds::settle("p", base, spool_holds::Marks{{}, {}, std::nullopt, parts}).ok());
    auto conn = open("p", base);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(spool_parts::kept(*conn, 1, 100), std::vector<Parts>{parts}) << "the record is kept again";
  }
}

// An index named parts stood in the way of the step that makes the table:
// every upgrade failed on it, and the perch's spool could not be read.
TEST_F(SpoolPartsTable, AnUpgradeMakesTheTableInPlaceOfAnIndexOfItsName) {
  make("DROP TABLE parts; CREATE INDEX parts ON messages(body); PRAGMA user_version = 3");
  const auto rows = spool_take::peek_batch("p", base, 0);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(ints("PRAGMA user_version"), std::vector<int64_t>{spool_schema::SCHEMA_VERSION});
  EXPECT_EQ(damage(), std::nullopt);
}

// A table made anew keeps the records whose key is whole and unique, in the
// columns it shares with the table as made: a record of a key found twice
// could be either, and counts as none.
TEST_F(SpoolPartsTable, ATableMadeAnewKeepsTheRecordsOfAWholeKey) {
  make(std::string("DROP TABLE parts; CREATE TABLE parts (id INTEGER, tag TEXT, session TEXT, next_part INTEGER, "
                   "of_parts INTEGER, body_at INTEGER, raw INTEGER, note TEXT);") +
       "INSERT INTO parts VALUES (1, '', 's', 2, 3, 40, 0, 'a'), (2, '', 's', 2, 3, 1, 0, 'b'), "
       "(2, '', 's', 3, 3, 2, 0, 'c'), (3, 't', 's', 2, 3, 1, 0, 'd'), (NULL, '', 's', 2, 3, 1, 0, 'e')");
  auto conn = open("p", base);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(ints("SELECT id FROM parts ORDER BY id"), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(spool_parts::kept(*conn, 1, 100), (std::vector<Parts>{Parts{1, "s", 2, 3, 40, false}}));
  EXPECT_EQ(damage(), std::nullopt);
}

// A spool of a later version is used as it stands: its table may have
// columns this build does not know, which are not taken for damage; one it
// lacks altogether is made, or split messages would never get past their
// first part.
TEST_F(SpoolPartsTable, ANewerSpoolKeepsItsOwnColumns) {
  make(std::string("DROP TABLE parts; CREATE TABLE parts (") + ALL_COLUMNS +
       ", more TEXT, PRIMARY KEY (id, tag)); INSERT INTO parts VALUES (1, '', 's', 2, 3, 40, 0, 1, 'later');"
       "PRAGMA user_version = 9");
  ASSERT_TRUE(open("p", base).ok());
  EXPECT_EQ(ints("SELECT COUNT(*) FROM parts WHERE more = 'later'"), std::vector<int64_t>{1});
  EXPECT_EQ(ints("PRAGMA user_version"), std::vector<int64_t>{9});

  make("DROP TABLE parts; PRAGMA user_version = 9", "q");
  ASSERT_TRUE(open("q", base).ok());
  EXPECT_EQ(damage("q"), std::nullopt);
  EXPECT_EQ(ints("PRAGMA user_version", "q"), std::vector<int64_t>{9});
}

// A table of the right shape written otherwise (another build's spelling, a
// column added by a later statement) is right: its columns are read and
// match.
TEST_F(SpoolPartsTable, ATableOfTheRightShapeWrittenOtherwiseStaysAsItIs) {
  make("DROP TABLE parts; CREATE TABLE Parts (ID integer NOT NULL, Tag text NOT NULL, session TEXT NOT NULL, "
             "next_part INTEGER NOT NULL, of_parts INTEGER NOT NULL, body_at INTEGER NOT NULL, CHECK (1), PRIMARY KEY "
             "(id, tag)); ALTER TABLE parts ADD COLUMN raw INTEGER NOT NULL DEFAULT 0;"
             "ALTER TABLE parts ADD COLUMN kept INTEGER NOT NULL DEFAULT 0;"
             "INSERT INTO parts VALUES (1, '', 's', 2, 3, 40, 0, 1)");
  ASSERT_TRUE(open("p", base).ok());
  EXPECT_EQ(damage(), std::nullopt);
  EXPECT_EQ(ints("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Parts' AND sql LIKE '%CHECK (1)%'"),
            std::vector<int64_t>{1})
      << "not made anew";
  EXPECT_EQ(ints("SELECT body_at FROM parts"), std::vector<int64_t>{40});
}

// The check runs at every open, a hook's included: on a right table it
// reads the schema and writes nothing.
TEST_F(SpoolPartsTable, AnOpenOfARightSpoolWritesNothing) {
  make("SELECT 1");
  auto observer = plain();
  const auto version = [&] {
    auto stmt = observer.prepare("PRAGMA data_version");
    EXPECT_TRUE(stmt.ok() && *stmt->step());
    return *stmt->column_int64(0);
  };
  const int64_t before = version();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pending_count("p", base).ok());
  EXPECT_EQ(version(), before);
  plain_exec("DROP TABLE parts");
  const int64_t dropped = version();
  ASSERT_TRUE(pending_count("p", base).ok());
  EXPECT_NE(version(), dropped) << "the open made the table";
}

// A record whose numbers name no part a reader could go on from is no
// progress: the next part is 2 to `of_parts` and begins past the first byte
// of the body, and every number is a whole one.
TEST_F(SpoolPartsTable, ARecordThatNamesNoPartIsNoProgress) {
  struct Case {
    const char* what;
    const char* values;  // (next_part, of_parts, body_at, raw) of message 1 in session 's'
    bool progress;
  };
  for (const auto& c : {Case{"a part to go on from", "2, 3, 1, 0", true}, Case{"the last part next", "3, 3, 60, 1", true},
                        Case{"part 1 next", "1, 3, 1, 0", false}, Case{"part 0 next", "0, 3, 1, 0", false},
                        Case{"a part past the last", "4, 3, 1, 0", false}, Case{"no parts", "2, 0, 1, 0", false},
                        Case{"the body's start", "2, 3, 0, 0", false}, Case{"before the body", "2, 3, -1, 0", false},
                        Case{"a part as text", "'two', 3, 1, 0", false}, Case{"parts as a fraction", "2, 3.5, 1, 0", false},
                        Case{"a place as a blob", "2, 3, x'01', 0", false}}) {
    SCOPED_TRACE(c.what);
    make(std::string("INSERT INTO parts (id, tag, session, next_part, of_parts, body_at, raw) VALUES (1, '', 's', ") +
         c.values + ")");
    auto conn = open("p", base);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(!spool_parts::kept(*conn, 1, 100).empty(), c.progress);
    std::optional<Parts> offered;
    ASSERT_TRUE(spool_take::take_batch("p", base, {}, [&](const spool_take::Batch& batch) {
                  offered = batch.parts;
                  return std::optional(spool_holds::Marks{});
                }, {}, spool_parts::conversation("p", base, "s", {})).ok());
    EXPECT_EQ(offered.has_value(), c.progress) << "a hook's read";
    const auto rows = spool_take::peek_batch("p", base, 0);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(spool_parts::going_on_for("p", base, spool_parts::conversation("p", base, "s", {}), *rows).count(1),
              c.progress ? 1u : 0u)
        << "a poll's read";
  }
}

// Against the row's body: the next part begins inside it (at its end only
// for an escaped line, whose closing may make a part alone), and each part,
// had or still to come, carries a byte of it at least.
TEST_F(SpoolPartsTable, ARecordThatDoesNotFitItsBodyIsNoProgress) {
  struct Case {
    const char* what;
    Parts parts;
    bool fits;
  };
  const size_t body = 100;
  for (const auto& c : {Case{"inside", {1, "s", 2, 3, 40, false}, true},
                        Case{"the closing alone", {1, "s", 3, 3, 100, false}, true},
                        Case{"past the end", {1, "s", 2, 3, 101, false}, false},
                        Case{"a raw line's end", {1, "s", 3, 3, 100, true}, false},
                        Case{"a byte a part", {1, "s", 2, 101, 1, false}, true},
                        Case{"more parts than bytes", {1, "s", 2, 102, 1, false}, false},
                        Case{"more raw parts than bytes", {1, "s", 2, 101, 1, true}, false},
                        Case{"more parts had than bytes before the next", {1, "s", 5, 5, 3, false}, false},
                        Case{"a part had a byte", {1, "s", 5, 5, 4, false}, true},
                        Case{"a next part past every byte", {1, "s", size_t{1} << 40, size_t{1} << 40, 1, false},
                             false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spool_parts::fits(c.parts, body), c.fits);
  }
  // Each reader asks: a hook going on a slice at a time, and a poll.
  make("SELECT 1");
  ASSERT_TRUE(spool_holds::settle("p", base, spool_holds::Marks{{}, {}, std::nullopt, Parts{1, "s", 2, 3, 101, false}})
                  .ok());
  const auto taken = spool_take::take_slices("p", base, spool_parts::conversation("p", base, "s", {}), [](const spool_take::RowSlices&) {
    return std::optional(spool_holds::Marks{});
  });
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken) << "the message starts again from its head";
  const auto rows = spool_take::peek_batch("p", base, 0);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(spool_parts::going_on_for("p", base, spool_parts::conversation("p", base, "s", {}), *rows).empty());
}

// A parts table whose every write fails (triggers planted on it; an open
// mends no trigger): a message handed out or printed is marked delivered all
// the same, by every road that marks one.
TEST_F(SpoolPartsTable, ThePartsBookkeepingNeverUndoesADeliveredMark) {
  const Parts parts{1, "s", 2, 3, 40, false};
  struct Case {
    const char* what;
    std::function<Status()> mark;
  };
  const std::vector<Case> cases{
      {"a poll's mark", [&] { return mark_delivered("p", {1}, base); }},
      {"a drain", [&] { return drain_one("p", base).ok() ? Status() : Error("drain failed"); }},
      {"a hook's settle with its parts", [&] {
         return spool_holds::settle("p", base, spool_holds::Marks{{1}, {}, std::nullopt, parts});
       }},
      {"a hook's hand-out with its parts", [&] {
         return spool_take::take_batch("p", base, {}, [&](const spool_take::Batch&) {
           return std::optional(spool_holds::Marks{{1}, {}, std::nullopt, parts});
         });
       }},
      {"a hand-out held with a candidate", [&] {
         return spool_take::take_batch("p", base, {}, [&](const spool_take::Batch&) {
           return std::optional(spool_holds::Marks{{1}, {2}, spool_holds::Proof{"tag", "/nowhere", 0, {2}}, parts});
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make("INSERT INTO parts (id, tag, session, next_part, of_parts, body_at, raw) VALUES (1, '', 's', 2, 3, 20, 0), (2, '', 's', 2, 3, 1, 0), (2, 't', 's', 3, 3, 2, 0);"
         "CREATE TRIGGER refuse_insert BEFORE INSERT ON parts BEGIN SELECT RAISE(ABORT, 'planted'); END;"
         "CREATE TRIGGER refuse_update BEFORE UPDATE ON parts BEGIN SELECT RAISE(ABORT, 'planted'); END;"
         "CREATE TRIGGER refuse_delete BEFORE DELETE ON parts BEGIN SELECT RAISE(ABORT, 'planted'); END");
    const auto marked = c.mark();
    ASSERT_TRUE(marked.ok()) << marked.error().message;
    EXPECT_EQ(pending(), (std::vector<int64_t>{2, 3}));
  }
}

// doctor reports a parts table a spool has in place of the right one, and
// --fix makes it anew: no message touched, the perch left as it is. A spool
// older than the table is no damage: its upgrade makes it.
TEST_F(SpoolPartsTable, DoctorReportsADamagedTableAndFixMakesItAnew) {
  const std::string perch = "perch 'p': ";
  for (const auto& shape : damaged_shapes()) {
    SCOPED_TRACE(shape.what);
    make(shape.sql);
    test::write_perch(home.path(), "p", test::record_json("p", std::to_string(::getpid())));
    const auto check = doctor::run(false);
    EXPECT_NE(check.text.find("PROBLEM " + perch + "spool.db has " + shape.said + ";"), std::string::npos)
        << check.text;
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(damage(), std::optional<std::string>(shape.said)) << "a check changes nothing";

    const auto fix = doctor::run(true);
    EXPECT_NE(fix.text.find("FIXED   " + perch + "made the parts table of spool.db anew"), std::string::npos)
        << fix.text;
    EXPECT_EQ(damage(), std::nullopt);
    EXPECT_EQ(pending(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(fs::exists(base / "p" / "ready")) << "the perch is left as it is";
    const auto again = doctor::run(false);
    EXPECT_EQ(again.text.find(perch), std::string::npos) << again.text;
  }
  make("DROP TABLE parts; PRAGMA user_version = 3");
  const auto older = doctor::run(false);
  EXPECT_EQ(older.text.find(perch), std::string::npos) << older.text;
}

}  // namespace
}  // namespace vesk::spool
