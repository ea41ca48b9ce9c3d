#include "road/spool_schema.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/strings.hpp"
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

// One column of a table as this build makes it.
struct Column {
  std::string_view name;
  std::string_view type;  // as declared
  bool not_null = true;
  int key = 0;                       // its place in the primary key; 0 outside it
  std::string_view default_sql = {};  // its DEFAULT clause's value; empty for none
};

// Where a split message stands once a hand-out of one of its parts is had
// (read and written by spool_parts): `tag` the hand-out's (empty for a record
// no transcript can show, as an earlier build kept every record); `kept` 1
// once the hand-out was shown kept, 0 for a candidate.
//
// The one description of the table: it is made from it, and checked against
// it at every open (see mend_parts). A change of shape is made here, with a
// step `{N, parts_table}`, which makes the table anew in the new shape and
// carries its records over. A column added later needs a default (or to be
// nullable): a build before it writes rows without it, and takes a newer
// spool's columns as they stand.
constexpr std::string_view PARTS = "parts";
constexpr Column PARTS_COLUMNS[] = {
    {"id", "INTEGER", true, 1},
    {"tag", "TEXT", true, 2},
    {"session", "TEXT"},
    {"next_part", "INTEGER"},
    {"of_parts", "INTEGER"},
    {"body_at", "INTEGER"},
    {"raw", "INTEGER"},
    {"kept", "INTEGER", true, 0, "0"},
};

// The table's definition as CREATE TABLE takes it, and SQLite stores it after
// "CREATE TABLE " in the schema.
std::string definition(std::string_view table, std::span<const Column> columns) {
  std::string sql = fmt::format("{} (", table);
  std::vector<std::string_view> key;
  for (const Column& column : columns) {
    sql += fmt::format("{} {}{}", column.name, column.type, column.not_null ? " NOT NULL" : "");
    if (!column.default_sql.empty()) sql += fmt::format(" DEFAULT {}", column.default_sql);
    sql += ", ";
    if (column.key > 0) key.resize(std::max<size_t>(key.size(), static_cast<size_t>(column.key)));
    if (column.key > 0) key[static_cast<size_t>(column.key) - 1] = column.name;
  }
  return sql + fmt::format("PRIMARY KEY ({}))", fmt::join(key, ", "));
}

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

// A table's shape as the file has it: what stands under the name, and its
// columns when that is a table.
struct Found {
  std::string kind;  // "table", "view", "index"; empty: nothing
  bool as_made = false;  // a table whose stored statement is the one this build makes; its columns are not read
  struct Col {
    std::string name;
    std::string type;
    bool not_null = false;
    int64_t key = 0;
  };
  std::vector<Found::Col> columns;
};

// A table whose statement in the schema is the one this build makes is taken
// as made, without reading its columns: the usual open reads one row.
Result<Found> found(sqlite::Connection& conn, std::string_view table, std::string_view made_by) {
  Found out;
  {
    // A trigger's name is of another kind. (A list of the kinds would cost an
    // ephemeral table, whose file every open would then pay for at its close.)
    auto kind =
        conn.prepare("SELECT type, sql FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type <> 'trigger'");
    if (!kind) return kind.error();
    if (auto st = kind->bind(1, table); !st) return st.error();
    auto row = kind->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto type = kind->column_text(0);
    if (!type) return type.error();
    out.kind = std::move(*type);
    const auto sql = kind->column_text(1);
    out.as_made = out.kind == "table" && sql && *sql == made_by;
  }
  if (out.kind != "table" || out.as_made) return out;
  auto columns = conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_xinfo(?1)");
  if (!columns) return columns.error();
  if (auto st = columns->bind(1, table); !st) return st.error();
  for (;;) {
    auto row = columns->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto name = columns->column_text(0);
    auto type = columns->column_text(1);
    auto not_null = columns->column_int64(2);
    auto key = columns->column_int64(3);
    if (!name || !type || !not_null || !key) return Error("a column of the table cannot be read", ErrorKind::Sqlite);
    out.columns.push_back({std::move(*name), std::move(*type), *not_null != 0, *key});
  }
}

bool same_name(std::string_view a, std::string_view b) { return strings::ascii_lower(a) == strings::ascii_lower(b); }

const Found::Col* found_column(const Found& table, std::string_view name) {
  for (const auto& column : table.columns) {
    if (same_name(column.name, name)) return &column;
  }
  return nullptr;
}

bool described(std::span<const Column> columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return same_name(c.name, name); });
}

// What stands in place of the table as described, in words; none when it is
// right. A spool of a later version may have columns this build does not
// know: they are its own.
std::optional<std::string> damage_of(const Found& table, std::string_view name, std::span<const Column> columns,
                                     bool newer) {
  if (table.kind.empty()) return fmt::format("no {} table", name);
  if (table.kind != "table") return fmt::format("{} {} named {}", table.kind == "index" ? "an" : "a", table.kind, name);
  if (table.as_made) return std::nullopt;
  bool keyed = true;
  bool other = false;
  for (const Column& column : columns) {
    const Found::Col* has = found_column(table, column.name);
    keyed = keyed && (has != nullptr ? has->key : 0) == column.key;
    other = other || has == nullptr || !same_name(has->type, column.type) || has->not_null != column.not_null;
  }
  for (const auto& column : table.columns) {
    if (described(columns, column.name)) continue;
    keyed = keyed && column.key == 0;
    other = other || !newer;
  }
  if (other) return fmt::format("a {} table with other columns", name);
  if (!keyed) return fmt::format("a {} table without its key", name);
  return std::nullopt;
}

// Makes the table as described in place of what stands there. A table's
// rows whose key is whole and unique are carried over, in the columns it
// shares with the description (a row that then fits no column stays
// behind): the rows are not judged here, each reader judges what it reads.
Status rebuild(sqlite::Connection& conn, const Found& table, std::string_view name, std::span<const Column> columns) {
  std::vector<std::string_view> shared;
  std::vector<std::string_view> key;
  for (const Column& column : columns) {
    const bool has = found_column(table, column.name) != nullptr;
    if (has) shared.push_back(column.name);
    if (column.key > 0 && has) key.push_back(column.name);
  }
  const std::string kept = fmt::format("temp.{}_kept", name);
  const auto keyed = std::count_if(columns.begin(), columns.end(), [](const Column& c) { return c.key > 0; });
  bool carry = table.kind == "table" && static_cast<size_t>(keyed) == key.size() &&
               conn.savepoint([&] {
                     return conn.exec(fmt::format("CREATE TABLE {0} AS SELECT {1} FROM main.{2} WHERE ({3}) IN (SELECT "
                                                  "{3} FROM main.{2} GROUP BY {3} HAVING COUNT(*) = 1)",
                                                  kept, fmt::join(shared, ", "), name, fmt::join(key, ", "))
                                          .c_str());
                   })
                   .ok();
  if (!conn.in_transaction()) return Error("the transaction ended", ErrorKind::Sqlite);
  if (!table.kind.empty()) {
    if (auto st = conn.exec(fmt::format("DROP {} main.{}", table.kind, name).c_str()); !st) return st;
  }
  if (auto st = conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {}", definition(name, columns)).c_str()); !st) {
    return st;
  }
  if (!carry) return {};
  (void)conn.savepoint([&] {
    return conn.exec(fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM {2}", name,
                                 fmt::join(shared, ", "), kept)
                         .c_str());
  });
  if (!conn.in_transaction()) return Error("the transaction ended", ErrorKind::Sqlite);
  return conn.exec(fmt::format("DROP TABLE {}", kept).c_str());
}

// The parts table as the file has it, and what is wrong with it.
struct Judged {
  Found table;
  std::optional<std::string> damage;
};

Result<Judged> judge_parts(sqlite::Connection& conn) {
  auto table = found(conn, PARTS, fmt::format("CREATE TABLE {}", definition(PARTS, PARTS_COLUMNS)));
  if (!table) return table.error();
  Judged out{std::move(*table), std::nullopt};
  out.damage = damage_of(out.table, PARTS, PARTS_COLUMNS, false);
  if (out.damage && out.table.kind == "table") {
    auto version = conn.user_version();
    if (!version) return version.error();
    if (*version > SCHEMA_VERSION) out.damage = damage_of(out.table, PARTS, PARTS_COLUMNS, true);
  }
  return out;
}

// The parts table made right, in the caller's transaction.
Status parts_table(sqlite::Connection& conn) {
  auto judged = judge_parts(conn);
  if (!judged) return judged.error();
  if (!judged->damage) return {};
  return rebuild(conn, judged->table, PARTS, PARTS_COLUMNS);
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
       return parts_table(conn);
     }},
    // Every part's record stays once kept, with its tag, so that a reader can
    // tell which parts its conversation still holds; what an earlier build
    // kept had no tag, and was kept.
    {5,
     [](sqlite::Connection& conn) -> Status {
       if (auto st = parts_table(conn); !st) return st;
       return conn.exec("UPDATE parts SET kept = 1 WHERE tag = ''");
     }},
};

static_assert(STEPS[std::size(STEPS) - 1].version == SCHEMA_VERSION, "the last step is the schema's version");

}  // namespace

Result<std::optional<std::string>> parts_damage(sqlite::Connection& conn) {
  auto version = conn.user_version();
  if (!version) return version.error();
  // A spool not yet at this build's version is brought there by its next
  // open, whose upgrade makes the table right on the way.
  if (*version < SCHEMA_VERSION) return std::optional<std::string>();
  auto judged = judge_parts(conn);
  if (!judged) return judged.error();
  return std::move(judged->damage);
}

Result<std::optional<std::string>> mend_parts(sqlite::Connection& conn) {
  auto judged = judge_parts(conn);
  if (!judged) return judged.error();
  if (!judged->damage) return std::optional<std::string>();
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return tx.error();
  // Another opener may have made it right meanwhile: theirs to say.
  judged = judge_parts(conn);
  if (!judged) return judged.error();
  if (judged->damage) {
    if (auto st = rebuild(conn, judged->table, PARTS, PARTS_COLUMNS); !st) return st.error();
  }
  if (auto st = tx->commit(); !st) return st.error();
  return std::move(judged->damage);
}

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
