// The spool's schema (spool.db): its tables, and the steps that bring a spool
// of any earlier version up to this one. The rows' readers and writers are
// road/spool (`messages`), road/spool_holds (`holds`) and road/spool_parts
// (`parts`).
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace vesk::spool_schema {

// Recorded as the file's user_version once every step up to it succeeded.
inline constexpr int SCHEMA_VERSION = 5;

// Takes every step after the spool's version, for sqlite::Connection::open_wal,
// which runs it in the transaction that then records SCHEMA_VERSION: a step
// that fails records nothing, and says which.
Status upgrade(sqlite::Connection& conn);

// The `parts` table (where split messages stand) is read and written in the
// transactions that mark messages delivered, so one a damaged or planted
// spool lost, or holds as a view, an index or another shape, would stop the
// perch or repeat its parts. Its shape is checked at every open (a read of
// the schema, which every statement needs anyway).

// What stands in place of the table, in words ("no parts table", "a view
// named parts", "a parts table without its key", ...); none when the table is
// as this build makes it, or the spool is older than the table (its upgrade
// makes it). Reads only.
Result<std::optional<std::string>> parts_damage(sqlite::Connection& conn);
// Makes the table right when it is not, in a write transaction of its own,
// and says what stood in its place; none when it was right, or another
// process made it right first. Rows of a table carried over keep their
// place; a split message whose record is lost starts again from its first
// part, and no message is touched.
Result<std::optional<std::string>> mend_parts(sqlite::Connection& conn);

}  // namespace vesk::spool_schema
