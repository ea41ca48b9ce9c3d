#include "road/spool_parts.hpp"

#include <algorithm>
#include <functional>

#include "road/spool.hpp"
#include "road/transcript_seen.hpp"

namespace vesk::spool_parts {
namespace {

constexpr std::string_view UPSERT =
    "INSERT OR REPLACE INTO parts (id, tag, session, next_part, of_parts, body_at, raw, kept) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8)";
// A record without a tag is kept whatever its `kept` says: an earlier version,
// which may still run beside this one, writes such records as it keeps them,
// and knows no `kept` column.
constexpr std::string_view DROP_CANDIDATES = "DELETE FROM parts WHERE id = ?1 AND kept = 0 AND tag <> ''";
constexpr std::string_view PROMOTE = "UPDATE parts SET kept = 1 WHERE id = ?1 AND tag = ?2";
constexpr const char* DROP_UNHELD =
    "DELETE FROM parts WHERE kept = 0 AND tag <> '' AND NOT EXISTS (SELECT 1 FROM holds WHERE holds.id = "
    "parts.id)";
constexpr std::string_view FORGET = "DELETE FROM parts WHERE id = ?1";
constexpr std::string_view SELECT_KEPT =
    "SELECT session, next_part, of_parts, body_at, raw, tag FROM parts WHERE id = ?1 AND (kept = 1 OR tag = '')";
constexpr std::string_view SELECT_KEPT_TAGS = "SELECT DISTINCT tag FROM parts WHERE kept = 1 OR tag = ''";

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

Status upsert(sqlite::Connection& conn, const Parts& parts, bool kept) {
  auto stmt = conn.prepare(UPSERT);
  if (!stmt) return stmt.error();
  for (auto st : {stmt->bind(1, parts.row), stmt->bind(2, std::string_view(parts.tag)),
                  stmt->bind(3, std::string_view(parts.session)), stmt->bind(4, static_cast<int64_t>(parts.next)),
                  stmt->bind(5, static_cast<int64_t>(parts.of)), stmt->bind(6, static_cast<int64_t>(parts.body_at)),
                  stmt->bind(7, int64_t{parts.raw ? 1 : 0}), stmt->bind(8, int64_t{kept ? 1 : 0})}) {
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
  auto tag = stmt.column_text(5);
  if (!session || !next || !of || !body_at || !raw || !tag) return std::nullopt;
  if (*next < 2 || *of < *next || *body_at < 1) return std::nullopt;
  return Parts{row,
               std::move(*session),
               static_cast<size_t>(*next),
               static_cast<size_t>(*of),
               static_cast<size_t>(*body_at),
               *raw != 0,
               std::move(*tag)};
}

// Whether the conversation holds the part a kept record says was had: shown
// in its context by the hand-out's row, or, with nothing to show it (no tag,
// or no transcript to read), kept by its own session.
bool holds(const Parts& parts, const Conversation& conversation) {
  if (!parts.tag.empty() && conversation.in_context) return conversation.in_context->count(parts.tag) != 0;
  return !conversation.session.empty() && parts.session == conversation.session;
}

// The tags of every kept record; none when the table cannot be read.
std::vector<std::string> kept_tags(sqlite::Connection& conn) {
  std::vector<std::string> tags;
  auto stmt = conn.prepare(SELECT_KEPT_TAGS);
  if (!stmt) return tags;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) return tags;
    if (auto tag = stmt->column_text(0)) tags.push_back(std::move(*tag));
  }
}

}  // namespace

Conversation conversation(std::string_view id, const fs::path& base, std::string_view session,
                          const fs::path& transcript) {
  Conversation out;
  out.session = std::string(session);
  auto conn = spool::open(id, base);
  if (!conn) return out;
  auto tags = kept_tags(*conn);
  out.any = !tags.empty();
  tags.erase(std::remove(tags.begin(), tags.end(), std::string()), tags.end());
  if (!tags.empty() && !transcript.empty()) out.in_context = transcript_seen::in_context(transcript, tags);
  return out;
}

bool fits(const Parts& parts, size_t body_size) {
  if (parts.next < 2 || parts.of < parts.next || parts.body_at > body_size) return false;
  // Each part before the next carried a byte of the body at least.
  if (parts.next - 1 > parts.body_at) return false;
  return parts.of - parts.next + (parts.raw ? 1 : 0) <= body_size - parts.body_at;
}

std::optional<Parts> going_on(const std::vector<Parts>& kept, const Conversation& conversation) {
  // Each held record has the parts from its first to the one before its
  // next: a tagged one the part its hand-out gave, one without a tag (an
  // earlier version kept one record a conversation) every part before its
  // next. The lowest part lacking is found over the records, never over the
  // numbers they hold, in one pass in the order of their first parts: a
  // planted table of many records costs a sort, not a step per pair.
  const auto first = [](const Parts* parts) { return parts->tag.empty() ? size_t{1} : parts->next - 1; };
  std::vector<const Parts*> held;
  for (const auto& parts : kept) {
    if (parts.next >= 2 && holds(parts, conversation)) held.push_back(&parts);
  }
  std::stable_sort(held.begin(), held.end(), [&](const Parts* a, const Parts* b) { return first(a) < first(b); });
  const Parts* had = nullptr;  // the record of the part before the lowest lacking
  size_t lacks = 1;
  for (const Parts* parts : held) {
    if (first(parts) > lacks) break;
    if (lacks < parts->next) {
      had = parts;
      lacks = parts->next;
    }
  }
  if (had == nullptr) return std::nullopt;
  return *had;
}

bool holds_head(std::string_view id, const fs::path& base, int64_t row, std::string_view session,
                const fs::path& transcript) {
  const Conversation held = conversation(id, base, session, transcript);
  auto conn = spool::open(id, base);
  if (!conn) return false;
  auto body = sqlite::Blob::open(*conn, "messages", "body", row);
  if (!body) return true;  // the row is gone: nothing is left to give
  const auto at = going_on(kept(*conn, row, body->size()), held);
  return at && at->next == at->of;
}

Status record_kept(sqlite::Connection& conn, const Parts& parts) {
  return bookkeeping(conn, [&]() -> Status {
    if (auto st = run_for_row(conn, DROP_CANDIDATES, parts.row); !st) return st;
    return upsert(conn, parts, true);
  });
}

Status record_candidate(sqlite::Connection& conn, const Parts& parts) {
  if (parts.tag.empty()) return record_kept(conn, parts);
  return bookkeeping(conn, [&] { return upsert(conn, parts, false); });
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

std::vector<Parts> kept(sqlite::Connection& conn, int64_t row, size_t body_size) {
  std::vector<Parts> out;
  auto stmt = conn.prepare(SELECT_KEPT);
  if (!stmt || !stmt->bind(1, row)) return out;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) return out;
    if (auto parts = parts_of(*stmt, row); parts && fits(*parts, body_size)) out.push_back(std::move(*parts));
  }
}

std::map<int64_t, Parts> going_on_for(std::string_view id, const fs::path& base, const Conversation& conversation,
                                      const std::vector<spool::SpoolRow>& rows) {
  std::map<int64_t, Parts> out;
  if (!conversation.any || rows.empty()) return out;
  if (conversation.session.empty() && !conversation.in_context) return out;
  auto conn = spool::open(id, base);
  if (!conn) return out;
  for (const auto& row : rows) {
    if (auto parts = going_on(kept(*conn, row.id, row.body.size()), conversation)) out.emplace(row.id, std::move(*parts));
  }
  return out;
}

}  // namespace vesk::spool_parts
