// The spool's schema (spool.db): its tables, and the steps that bring a spool
// of any earlier version up to this one. The rows' readers and writers are
// road/spool (`messages`), road/spool_holds (`holds`) and road/spool_parts
// (`parts`).
#pragma once

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace vesk::spool_schema {

// Recorded as the file's user_version once every step up to it succeeded.
inline constexpr int SCHEMA_VERSION = 5;

// Takes every step after the spool's version, for sqlite::Connection::open_wal,
// which runs it in the transaction that then records SCHEMA_VERSION: a step
// that fails records nothing, and says which.
Status upgrade(sqlite::Connection& conn);

}  // namespace vesk::spool_schema
