#include "road/spool_schema.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "road/spool.hpp"

namespace vesk::spool_schema {
namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// A hand-out's holds (set and settled by spool_holds), one row per held
// message, with when the hold ends (epoch seconds) and, in the columns the
// third version adds, the hand-out's proof (see spool_holds::Proof: tag,
// transcript, at_offset; `kept`: the row is delivered when the proof shows
// the hand-out kept). Apart from the messages: an update of a message's row
// rewrites the whole row, and a hold is set and ended at every hook, on rows
// that may hold 16 MiB.
constexpr const char* CREATE_HOLDS =
    "CREATE TABLE IF NOT EXISTS holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL)";

// Where a split message stands once a hand-out of one of its parts is had
// (read and written by spool_parts): `tag` the hand-out's (empty for a record
// no transcript can show); `kept`, added by the fifth step, 1 once the
// hand-out was shown kept, 0 for a candidate.
constexpr const char* CREATE_PARTS =
    "CREATE TABLE IF NOT EXISTS parts (id INTEGER NOT NULL, tag TEXT NOT NULL, session TEXT NOT NULL, next_part "
    "INTEGER NOT NULL, of_parts INTEGER NOT NULL, body_at INTEGER NOT NULL, raw INTEGER NOT NULL, PRIMARY KEY (id, "
    "tag))";

// Partial indexes keep the poll's pending read and the expiry purge independent
// of how many delivered rows the spool has accumulated.
constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0",
};

// Spools made before the schema had versions may have the column already;
// any other failure (a `holds` that is no table) fails the step.
Status add_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                  std::string_view declared) {
  auto has = conn.prepare("SELECT COUNT(*) FROM pragma_table_xinfo(?1) WHERE name = ?2 COLLATE NOCASE");
  if (!has) return has.error();
  for (auto st : {has->bind(1, table), has->bind(2, column)}) {
    if (!st) return st;
  }
  auto found = spool::counted(*has);
  if (!found) return found.error();
  if (*found > 0) return {};
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared).c_str());
}

// A `holds` that is a view keeps no rows, so no hold of ours: it gives way to
// the table. Anything else by that name (an index) fails the step.
Status holds_table(sqlite::Connection& conn) {
  Result<bool> view = false;
  {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'view' AND name = 'holds' COLLATE NOCASE");
    if (!stmt) return stmt.error();
    view = stmt->step();
  }
  if (!view) return view.error();
  if (*view) {
    if (auto st = conn.exec("DROP VIEW holds"); !st) return st;
  }
  return conn.exec(CREATE_HOLDS);
}

// The holds table with the columns of a hand-out's proof.
Status holds_with_proof(sqlite::Connection& conn) {
  if (auto st = holds_table(conn); !st) return st;
  for (const auto& [column, declared] : {std::pair{"tag", "TEXT"}, std::pair{"transcript", "TEXT"},
                                         std::pair{"at_offset", "INTEGER"},
                                         std::pair{"kept", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (auto st = add_column(conn, "holds", column, declared); !st) return st;
  }
  return {};
}

// The schema, one step a version: a spool of version N takes every step after
// N, in the one transaction that then records the last step's version (see
// sqlite::Connection::open_wal); a step that fails records nothing. Each step
// also meets spools made before versions were numbered, which may have part of
// it already. A change to the schema is a new step at the end.
struct Step {
  int version;
  Status (*run)(sqlite::Connection&);
};

constexpr Step STEPS[] = {
    {1,
     [](sqlite::Connection& conn) -> Status {
       if (auto st = conn.exec(CREATE_TABLE); !st) return st;
       if (auto st = add_column(conn, "messages", "delivered", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
       if (auto st = add_column(conn, "messages", "deferred", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
       for (const char* index : CREATE_INDEXES) {
         if (auto st = conn.exec(index); !st) return st;
       }
       return {};
     }},
    {2, holds_table},
    {3, holds_with_proof},
    // An earlier build recorded version 3 over a `holds` view it could not
    // change: the holds are made whole again on the way.
    {4,
     [](sqlite::Connection& conn) -> Status {
       if (auto st = holds_with_proof(conn); !st) return st;
       return conn.exec(CREATE_PARTS);
     }},
    // Every part's record stays once kept, with its tag, so that a reader can
    // tell which parts its conversation still holds; what an earlier build
    // kept had no tag.
    {5,
     [](sqlite::Connection& conn) -> Status {
       if (auto st = add_column(conn, "parts", "kept", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
       return conn.exec("UPDATE parts SET kept = 1 WHERE tag = ''");
     }},
};

static_assert(STEPS[std::size(STEPS) - 1].version == SCHEMA_VERSION, "the last step is the schema's version");

}  // namespace

Status upgrade(sqlite::Connection& conn) {
  auto from = conn.user_version();
  if (!from) return from.error();
  for (const Step& step : STEPS) {
    if (step.version <= *from) continue;
    if (auto st = step.run(conn); !st) {
      return Error(fmt::format("the spool could not be brought from version {} to {}: {}", *from, step.version,
                               st.error().message),
                   ErrorKind::Sqlite);
    }
  }
  return {};
}

}  // namespace vesk::spool_schema
