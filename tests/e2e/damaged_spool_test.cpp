// A spool damaged or planted by hand: a hold row that cannot be read, a
// `holds` that is a view, a `parts` table gone or of another shape. The poll
// prints each waiting message once and goes on; it never stops on the row or
// retries it for ever.
#include "common/sqlite.hpp"
#include "road/spool_schema.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {
namespace {

class DamagedSpool : public PollE2E {
 protected:
  const std::string id = "inbox";

  fs::path spool_file() const { return veskery() / id / "spool.db"; }

  // A spool of version 2, made by hand, with three waiting messages.
  void make_v2(const std::string& holds) {
    fs::create_directories(veskery() / id);
    auto conn = sqlite::Connection::open(spool_file());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec(("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                            "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                            "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'one', 1), "
                            "('bob', 'two', 1), ('bob', 'three', 1);" +
                            holds + ";PRAGMA user_version = 2")
                               .c_str())
                    .ok());
  }

  // Each waiting message once, in order, then the later one alone; the
  // polls' standard error, together.
  std::string polls_print_each_once() {
    std::string err;
    for (const char* body : {"one", "two", "three"}) {
      const auto r = vesk({"poll", id, "--once"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, std::string("<EVENT type=\"msg\" from=\"bob\">") + body + "</EVENT>\n") << r.err;
      err += r.err;
    }
    EXPECT_TRUE(spool::spool_message(id, "bob", "later", veskery()).ok());
    const auto r = vesk({"poll", id, "--once"});
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">later</EVENT>\n") << r.err;
    return err + r.err;
  }

  // A spool of this version with the same three waiting messages, made as
  // the tool makes it; then `parts` run on a connection that mends nothing.
  void make_current(const std::string& parts) {
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool::spool_message(id, "bob", body, veskery()).ok());
    auto conn = sqlite::Connection::open(spool_file());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec(parts.c_str()).ok()) << parts;
  }

  int64_t version() {
    auto conn = sqlite::Connection::open(spool_file());
    return *conn->user_version();
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DamagedSpool, AHoldThatCannotBeReadIsNoHoldAndIsSaidOnce) {
  const std::string soon = std::to_string(spool::now_epoch() + 600);
  struct Case {
    const char* what;
    std::string holds;
  };
  for (const auto& c :
       {Case{"an end of text", "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL);"
                               "INSERT INTO holds VALUES (1, 'soon'), (2, 'in ten minutes'), (3, 'x')"},
        Case{"an end of a real number", "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL);"
                                        "INSERT INTO holds VALUES (1, " + soon + ".5), (2, 1.5)"},
        Case{"an end of a blob", "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL);"
                                 "INSERT INTO holds VALUES (1, x'00'), (3, x'ff')"},
        Case{"an untyped holds with text", "CREATE TABLE holds (id, until_epoch);"
                                           "INSERT INTO holds VALUES ('1', '" + soon + "'), (2, 'later'), ('3', " +
                                               soon + ")"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(veskery() / id);
    make_v2(c.holds);
    const std::string err = polls_print_each_once();
    EXPECT_EQ(count_of(err, "could not be read"), 1u) << err;
    EXPECT_EQ(version(), spool_schema::SCHEMA_VERSION);
  }
}

TEST_F(DamagedSpool, AHoldsThatIsAViewGivesWayAndTheMessagesArePrintedOnce) {
  make_v2("CREATE VIEW holds AS SELECT id, created_at AS until_epoch FROM messages");
  const std::string err = polls_print_each_once();
  EXPECT_EQ(err, "");
  EXPECT_EQ(version(), spool_schema::SCHEMA_VERSION);
}

// No `parts` table at this version, a view or a table of other columns in
// its place: each mark of a printed message failed with it, so every poll
// printed the first message again and never reached the others. The first
// open makes the table anew and the poll says so once.
TEST_F(DamagedSpool, APartsTableGoneAViewOrOfOtherColumnsIsMadeAnewAndSaidOnce) {
  struct Case {
    const char* what;
    const char* parts;
    const char* said;
  };
  for (const auto& c :
       {Case{"gone", "DROP TABLE parts", "had no parts table;"},
        Case{"a view", "DROP TABLE parts; CREATE VIEW parts AS SELECT id, '' AS tag FROM messages",
             "had a view named parts;"},
        Case{"other columns", "DROP TABLE parts; CREATE TABLE parts (id INTEGER, note TEXT NOT NULL)",
             "had a parts table with other columns;"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(veskery() / id);
    make_current(c.parts);
    const std::string err = polls_print_each_once();
    EXPECT_EQ(count_of(err, c.said), 1u) << err;
    EXPECT_EQ(count_of(err, "[vesk]"), 1u) << err;
    EXPECT_EQ(version(), spool_schema::SCHEMA_VERSION);
  }
}

// `vesk doctor` names such a table, and --fix makes it anew; the messages
// then go out once each, with nothing more to say.
TEST_F(DamagedSpool, DoctorReportsADamagedPartsTableAndFixMakesItAnew) {
  make_current("DROP TABLE parts; CREATE VIEW parts AS SELECT id, '' AS tag FROM messages");
  const auto check = vesk({"doctor"});
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find("PROBLEM perch 'inbox': spool.db has a view named parts;"), std::string::npos)
      << check.out;
  const auto fix = vesk({"doctor", "--fix"});
  EXPECT_EQ(fix.code, 0) << fix.out;
  EXPECT_NE(fix.out.find("FIXED   perch 'inbox': made the parts table of spool.db anew"), std::string::npos)
      << fix.out;
  EXPECT_EQ(polls_print_each_once(), "");
  EXPECT_EQ(vesk({"doctor"}).code, 0);
}

// A step that fails records no version; the poll says why once and goes on
// listening, and a message that comes by TCP still gets through.
TEST_F(DamagedSpool, AStepThatFailsRecordsNoVersionAndIsSaidOnce) {
  make_v2("CREATE INDEX holds ON messages(body)");
  auto poll = start_poll({"poll", id, "--once"});
  ASSERT_EQ(send(id, "carol", "by tcp").code, 0);
  const auto done = poll->finish(10s);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "<EVENT type=\"msg\" from=\"carol\">by tcp</EVENT>\n");
  EXPECT_EQ(count_of(done.err, "could not be brought from version 2 to 3"), 1u) << done.err;
  EXPECT_EQ(version(), 2);
}

}  // namespace
}  // namespace vesk::test
