#include "road/spool_parts.hpp"

#include <algorithm>
#include <functional>

#include "road/spool.hpp"

namespace vesk::spool_parts {
namespace {

constexpr std::string_view KEPT_TAG = "";

constexpr std::string_view UPSERT =
    "INSERT OR REPLACE INTO parts (id, tag, session, next_part, of_parts, body_at, raw) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7)";
constexpr std::string_view DROP_CANDIDATES = "DELETE FROM parts WHERE id = ?1 AND tag <> ''";
constexpr std::string_view PROMOTE =
    "INSERT OR REPLACE INTO parts (id, tag, session, next_part, of_parts, body_at, raw) SELECT id, '', session, "
    "next_part, of_parts, body_at, raw FROM parts WHERE id = ?1 AND tag = ?2";
constexpr const char* DROP_UNHELD =
    "DELETE FROM parts WHERE tag <> '' AND NOT EXISTS (SELECT 1 FROM holds WHERE holds.id = parts.id)";
constexpr std::string_view FORGET = "DELETE FROM parts WHERE id = ?1";
constexpr std::string_view SELECT_KEPT =
    "SELECT session, next_part, of_parts, body_at, raw FROM parts WHERE id = ?1 AND tag = ''";
constexpr std::string_view ANY_SESSION_KEPT = "SELECT EXISTS (SELECT 1 FROM parts WHERE tag = '' AND session = ?1)";
constexpr std::string_view SELECT_SESSION_KEPT =
    "SELECT session, next_part, of_parts, body_at, raw, id FROM parts WHERE tag = '' AND session = ?1";

// The bookkeeping rides in its caller's transaction, which marks messages
// delivered or held: a step of it that fails (a table lost since the open
// mended it, a write a planted trigger refuses) is undone alone and counts as
// no progress, and the marks hold. Only a failure that ended the transaction
// itself (SQLite ends one on a full disk) is the caller's: its marks went too.
Status bookkeeping(sqlite::Connection& conn, const std::function<Status()>& step) {
  auto done = conn.savepoint(step);
  if (done || conn.in_transaction()) return {};
  return done;
}

Status step_once(sqlite::Statement& stmt) {
  if (auto done = stmt.step(); !done) return done.error();
  return stmt.reset();
}

Status run_for_row(sqlite::Connection& conn, std::string_view sql, int64_t row) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(1, row); !st) return st;
  return step_once(*stmt);
}

Status upsert(sqlite::Connection& conn, const Parts& parts, std::string_view tag) {
  auto stmt = conn.prepare(UPSERT);
  if (!stmt) return stmt.error();
  for (auto st : {stmt->bind(1, parts.row), stmt->bind(2, tag), stmt->bind(3, std::string_view(parts.session)),
                  stmt->bind(4, static_cast<int64_t>(parts.next)), stmt->bind(5, static_cast<int64_t>(parts.of)),
                  stmt->bind(6, static_cast<int64_t>(parts.body_at)), stmt->bind(7, int64_t{parts.raw ? 1 : 0})}) {
    if (!st) return st;
  }
  return step_once(*stmt);
}

// A record that is not whole numbers where they belong, or names no part a
// reader could go on from, reads as none: the next part is one after the
// first (2 to `of`), and begins past the first byte of the body, which the
// first part always carries.
std::optional<Parts> parts_of(const sqlite::Statement& stmt, int64_t row) {
  auto session = stmt.column_text(0);
  auto next = stmt.column_int64(1);
  auto of = stmt.column_int64(2);
  auto body_at = stmt.column_int64(3);
  auto raw = stmt.column_int64(4);
  if (!session || !next || !of || !body_at || !raw) return std::nullopt;
  if (*next < 2 || *of < *next || *body_at < 1) return std::nullopt;
  return Parts{row, std::move(*session), static_cast<size_t>(*next), static_cast<size_t>(*of),
               static_cast<size_t>(*body_at), *raw != 0};
}

}  // namespace

bool belong_to(const Parts& parts, std::string_view session) {
  return !session.empty() && parts.session == session;
}

bool fits(const Parts& parts, size_t body_size) {
  if (parts.of < parts.next || parts.body_at > body_size) return false;
  return parts.of - parts.next + (parts.raw ? 1 : 0) <= body_size - parts.body_at;
}

Status record_kept(sqlite::Connection& conn, const Parts& parts) {
  return bookkeeping(conn, [&]() -> Status {
    if (auto st = run_for_row(conn, DROP_CANDIDATES, parts.row); !st) return st;
    return upsert(conn, parts, KEPT_TAG);
  });
}

Status record_candidate(sqlite::Connection& conn, const Parts& parts, std::string_view tag) {
  // An empty tag is the kept record's key: a hand-out without one is kept
  // as it goes out.
  if (tag.empty()) return record_kept(conn, parts);
  return bookkeeping(conn, [&] { return upsert(conn, parts, tag); });
}

Status promote(sqlite::Connection& conn, int64_t row, std::string_view tag) {
  if (tag.empty()) return {};
  return bookkeeping(conn, [&]() -> Status {
    auto stmt = conn.prepare(PROMOTE);
    if (!stmt) return stmt.error();
    for (auto st : {stmt->bind(1, row), stmt->bind(2, tag)}) {
      if (!st) return st;
    }
    if (auto st = step_once(*stmt); !st) return st;
    return run_for_row(conn, DROP_CANDIDATES, row);
  });
}

Status drop_unheld_candidates(sqlite::Connection& conn) {
  return bookkeeping(conn, [&] { return conn.exec(DROP_UNHELD); });
}

Status forget(sqlite::Connection& conn, const std::vector<int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  return bookkeeping(conn, [&]() -> Status {
    for (const int64_t row : row_ids) {
      if (auto st = run_for_row(conn, FORGET, row); !st) return st;
    }
    return {};
  });
}

bool any_kept_by(sqlite::Connection& conn, std::string_view session) {
  if (session.empty()) return false;
  auto stmt = conn.prepare(ANY_SESSION_KEPT);
  if (!stmt || !stmt->bind(1, session)) return false;
  auto found = spool::counted(*stmt);
  return found && *found != 0;
}

std::optional<Parts> kept(sqlite::Connection& conn, int64_t row) {
  auto stmt = conn.prepare(SELECT_KEPT);
  if (!stmt || !stmt->bind(1, row)) return std::nullopt;
  auto found = stmt->step();
  if (!found || !*found) return std::nullopt;
  return parts_of(*stmt, row);
}

std::map<int64_t, Parts> kept_by(std::string_view id, const fs::path& base, std::string_view session,
                                 const std::vector<spool::SpoolRow>& rows) {
  std::map<int64_t, Parts> out;
  if (session.empty() || rows.empty()) return out;
  auto conn = spool::open(id, base);
  if (!conn) return out;
  auto stmt = conn->prepare(SELECT_SESSION_KEPT);
  if (!stmt || !stmt->bind(1, session)) return out;
  // Few messages are ever split at once: the session's records are read
  // whole and matched against the rows.
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) return out;
    const auto row = stmt->column_int64(5);
    if (!row) continue;
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const spool::SpoolRow& r) { return r.id == *row; });
    if (at == rows.end()) continue;
    if (auto parts = parts_of(*stmt, *row); parts && fits(*parts, at->body.size())) out.emplace(*row, std::move(*parts));
  }
}

}  // namespace vesk::spool_parts
