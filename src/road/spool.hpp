// A perch's store of messages that did not travel over TCP: spool.db in the
// perch directory, table `messages` (and `holds`, see spool_holds). Every
// operation opens its own connection and closes it before it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/protocol.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace vesk::spool {

namespace fs = std::filesystem;

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// Opens (creating when missing) <base>/<id>/spool.db; refuses an id that is not
// one plain path component before anything is created. A `parts` table that
// is not as this build makes it is made right first (see
// spool_schema::mend_parts); `mended`, when given, gets what stood in its
// place (empty when nothing was mended), for a reader that says it.
Result<sqlite::Connection> open(std::string_view id, const fs::path& base, std::string* mended = nullptr);

Status spool_message(std::string_view recipient, std::string_view from, std::string_view body,
                     const fs::path& base);
Status spool_message_deferred(std::string_view recipient, std::string_view from,
                              std::string_view body, const fs::path& base);

// Spools the bodies, in order, from one sender in one transaction: all of
// them or none.
Status spool_messages(std::string_view recipient, std::string_view from, const std::vector<std::string>& bodies,
                      const fs::path& base);

Result<int64_t> pending_count(std::string_view id, const fs::path& base);
Result<int64_t> pending_count_non_deferred(std::string_view id, const fs::path& base);

// The message a row holds, read as a frame with the same sender and body is.
protocol::Message message_of(SpoolRow row);

// The drains return each row's message (see message_of) and mark the rows.
Result<std::vector<protocol::Message>> drain_all(std::string_view id, const fs::path& base);
Result<std::vector<protocol::Message>> drain_non_deferred(std::string_view id, const fs::path& base);
Result<std::optional<protocol::Message>> drain_one(std::string_view id, const fs::path& base);
Result<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base);
Status mark_delivered(std::string_view id, const std::vector<int64_t>& row_ids, const fs::path& base);

// The highest id a row of the spool has (0 for none): a row stored later gets
// a higher one (ids are never reused). A perch without a spool gives 0, and
// none is created.
Result<int64_t> last_row_id(std::string_view id, const fs::path& base);
// Whether a row with an id above `after_id` holds this sender and body,
// delivered or not: how a writer cut short between its insert and its own
// record of it learns which it was.
Result<bool> holds_row_after(std::string_view id, const fs::path& base, int64_t after_id, std::string_view from,
                             std::string_view body);

// The right to print a perch's spooled messages: whoever holds it is the only
// reader taking rows out, so two readers never print the same row. Held until
// destroyed; the lock goes with the process too.
class DrainLock {
 public:
  // None while another process holds it, or when it cannot be taken.
  static std::optional<DrainLock> try_acquire(std::string_view id, const fs::path& base);

 private:
  explicit DrainLock(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;
};

// Delivered rows are kept for a day (a reader that crashed may still need to
// know what it printed) and then removed, so the spool does not grow for ever.
inline constexpr int64_t DELIVERED_RETENTION_SECS = 24 * 60 * 60;
// Removes delivered rows created more than `retention_secs` ago and, when that
// leaves much of the file unused, gives the space back. Returns the rows removed.
Result<int64_t> purge_delivered(std::string_view id, const fs::path& base,
                                int64_t retention_secs = DELIVERED_RETENTION_SECS);

// For the spool's sibling modules (spool_holds, spool_take), on a connection
// of open().
Status purge_expired(sqlite::Connection& conn);
// A row selected as id, from_id, body, created_at; none when it cannot be read
// so (such a row is left out of a read, not a failure of it).
std::optional<SpoolRow> row_of(const sqlite::Statement& stmt);
// The one number a COUNT query gives.
Result<int64_t> counted(sqlite::Statement& stmt);
// The rows pending and not expired.
Result<int64_t> pending_count_on(sqlite::Connection& conn);
// Marks the rows delivered, leaving their holds as they are.
Status mark_rows(sqlite::Connection& conn, const std::vector<int64_t>& row_ids);
// Ends the rows' holds (the `holds` table, see spool_holds).
Status end_holds(sqlite::Connection& conn, const std::vector<int64_t>& row_ids);
// Marks the rows delivered and ends their holds: a delivered row is held no
// longer.
Status deliver_rows(sqlite::Connection& conn, const std::vector<int64_t>& row_ids);
// Whole seconds since 1970; throws Fatal("System clock before UNIX epoch").
int64_t now_epoch();
// Touches the empty `.has-messages` marker in the recipient's perch directory
// (creating it when missing): its times move with every insert.
void touch_has_messages(std::string_view recipient, const fs::path& base);

// Every insert touches the `.has-messages` marker after its commit, so a reader
// that took the marker's stamp before it last read the spool knows, while the
// stamp is unchanged, that nothing new was stored: it need not open the
// database at all.
struct MarkerStamp {
  bool exists = false;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const MarkerStamp&) const = default;
};
MarkerStamp marker_stamp(std::string_view id, const fs::path& base);

// File times tick coarsely (a few ms) and inode numbers are reused, so two
// inserts in one tick can leave identical markers: a marker written less than
// a moment ago is not trusted yet. A missing marker is settled.
bool marker_settled(const MarkerStamp& stamp);

// An unchanged marker is trusted for this long; a read past it covers a marker
// that could not be written at all (a full disk).
inline constexpr std::chrono::seconds MARKER_TRUST_PERIOD{30};

}  // namespace vesk::spool
