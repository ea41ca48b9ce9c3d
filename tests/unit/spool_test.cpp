#include "road/spool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/veskery.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_schema.hpp"
#include "road/spool_take.hpp"
#include "support/scoped_home.hpp"

namespace vesk::spool {
namespace {

class SpoolTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  fs::path base = veskery::veskery_dir();

  fs::path db_path(std::string_view id = "p") const { return base / std::string(id) / "spool.db"; }

  sqlite::Connection raw(std::string_view id = "p") {
    auto conn = open(id, base);
    if (!conn) throw std::runtime_error(conn.error().message);
    return std::move(*conn);
  }

  void exec(const std::string& sql, std::string_view id = "p") {
    auto conn = raw(id);
    auto st = conn.exec(sql.c_str());
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  // One integer per row of the query.
  std::vector<int64_t> ints(std::string_view sql, std::string_view id = "p") {
    auto conn = raw(id);
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok());
    std::vector<int64_t> out;
    while (*stmt->step()) out.push_back(*stmt->column_int64(0));
    return out;
  }

  std::vector<std::string> peek_bodies(std::string_view id = "p") {
    auto rows = peek_all(id, base);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }
};

TEST_F(SpoolTest, InsertsStoreFlagsTimeAndMarker) {
  const int64_t before = now_epoch();
  ASSERT_TRUE(spool_message("p", "alice", "normal", base).ok());
  ASSERT_TRUE(spool_message_deferred("p", "version-change", "later", base).ok());
  const int64_t after = now_epoch();

  EXPECT_EQ(ints("SELECT id FROM messages ORDER BY id"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ints("SELECT deferred FROM messages ORDER BY id"), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ints("SELECT delivered + ttl_seconds FROM messages ORDER BY id"), (std::vector<int64_t>{0, 0}));
  for (int64_t t : ints("SELECT created_at FROM messages")) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  const fs::path marker = base / "p" / ".has-messages";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  ASSERT_TRUE(drain_all("p", base).ok());
  EXPECT_TRUE(fs::exists(marker)) << "a drain leaves the marker";
}

// The marker is touched in place: its times move with every insert, and what
// someone planted at its path (a FIFO, a link) neither blocks the send nor is
// followed; the message is stored either way.
TEST_F(SpoolTest, EveryInsertMovesTheMarkerAndNothingPlantedThereIsFollowed) {
  ASSERT_TRUE(spool_message("p", "a", "first", base).ok());
  const fs::path marker = base / "p" / ".has-messages";
  struct stat before {}, after {};
  ASSERT_EQ(::stat(marker.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse file-time tick
  ASSERT_TRUE(spool_message("p", "a", "second", base).ok());
  ASSERT_EQ(::stat(marker.c_str(), &after), 0);
  EXPECT_TRUE(after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);

  fs::remove(marker);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  EXPECT_TRUE(spool_message("p", "a", "past a fifo", base).ok());
  fs::remove(marker);
  const fs::path elsewhere = base / "elsewhere";
  fs::create_symlink(elsewhere, marker);
  EXPECT_TRUE(spool_message("p", "a", "past a link", base).ok());
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(*pending_count("p", base), 4);
}

TEST_F(SpoolTest, FilesArePrivate) {
  ASSERT_TRUE(spool_message("fresh", "a", "b", base).ok());
  struct stat st {};
  ASSERT_EQ(::stat((base / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
    const fs::path p = base / "fresh" / name;
    if (!fs::exists(p)) continue;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

struct Row {
  std::string from, body;
  bool deferred;
};

enum class Op { DrainAll, DrainNonDeferred, DrainOne };

struct DrainCase {
  const char* name;
  std::vector<Row> rows;
  Op op;
  std::vector<protocol::Message> drained;
  std::vector<std::string> still_pending;  // bodies, id order
};

TEST_F(SpoolTest, DrainsReturnMessagesAndLeaveTheRest) {
  const DrainCase cases[] = {
      {"drain_one takes the oldest", {{"alice", "first", false}, {"bob", "second", false}}, Op::DrainOne,
       {{"alice", "first"}}, {"second"}},
      {"drain_one takes deferred rows", {{"a", "d", true}}, Op::DrainOne, {{"a", "d"}}, {}},
      {"drain_one on empty", {}, Op::DrainOne, {}, {}},
      {"no sender drains as bare body", {{"", "hello\n", false}}, Op::DrainAll, {{"", "hello\n"}}, {}},
      {"drain_all includes deferred, id order",
       {{"a", "deferred-body", true}, {"b", "normal-body", false}}, Op::DrainAll,
       {{"a", "deferred-body"}, {"b", "normal-body"}}, {}},
      {"drain_non_deferred skips deferred", {{"alice", "normal", false}, {"bob", "deferred", true}},
       Op::DrainNonDeferred, {{"alice", "normal"}}, {"deferred"}},
      {"drain_non_deferred with only deferred", {{"a", "x", true}, {"b", "y", true}}, Op::DrainNonDeferred, {},
       {"x", "y"}},
      {"bodies are stored unchanged", {{"a", "<EVENT type=\"x\">'; DROP TABLE messages;--</EVENT>", false}},
       Op::DrainAll, {{"a", "<EVENT type=\"x\">'; DROP TABLE messages;--</EVENT>"}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "case" + std::to_string(n++);
    for (const auto& r : c.rows) {
      auto st = r.deferred ? spool_message_deferred(id, r.from, r.body, base) : spool_message(id, r.from, r.body, base);
      ASSERT_TRUE(st.ok()) << c.name;
    }
    std::vector<protocol::Message> got;
    if (c.op == Op::DrainOne) {
      auto one = drain_one(id, base);
      ASSERT_TRUE(one.ok()) << c.name;
      if (*one) got.push_back(**one);
    } else {
      auto all = c.op == Op::DrainAll ? drain_all(id, base) : drain_non_deferred(id, base);
      ASSERT_TRUE(all.ok()) << c.name;
      got = *all;
    }
    EXPECT_EQ(got, c.drained) << c.name;
    EXPECT_EQ(peek_bodies(id), c.still_pending) << c.name;
    EXPECT_EQ(ints("SELECT COUNT(*) FROM messages", id), (std::vector<int64_t>{static_cast<int64_t>(c.rows.size())}))
        << c.name << ": delivered rows stay in the table";
  }
}

TEST_F(SpoolTest, DrainOneWalksRowsThenReportsNone) {
  ASSERT_TRUE(spool_message("p", "alice", "first", base).ok());
  ASSERT_TRUE(spool_message("p", "bob", "second", base).ok());
  EXPECT_EQ(**drain_one("p", base), (protocol::Message{"alice", "first"}));
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(**drain_one("p", base), (protocol::Message{"bob", "second"}));
  EXPECT_FALSE(drain_one("p", base)->has_value());
  EXPECT_TRUE(drain_all("p", base)->empty());
}

TEST_F(SpoolTest, PeekAndMarkDelivered) {
  ASSERT_TRUE(spool_message("p", "alice", "hello", base).ok());
  ASSERT_TRUE(spool_message("p", "bob", "world", base).ok());
  auto first = peek_all("p", base);
  auto second = peek_all("p", base);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].from_id, "alice");
  EXPECT_LT((*first)[0].id, (*first)[1].id);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].id, (*first)[1].id);
  EXPECT_EQ((*second)[1].body, "world");

  ASSERT_TRUE(mark_delivered("p", {}, base).ok());
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"hello", "world"}));
  ASSERT_TRUE(mark_delivered("p", {(*first)[0].id, 999, (*first)[0].id}, base).ok());
  auto rest = peek_all("p", base);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].from_id, "bob");

  ASSERT_TRUE(mark_delivered("nobody", {}, base).ok());
  EXPECT_FALSE(fs::exists(base / "nobody")) << "an empty mark opens nothing";
}

// A reader that takes a batch names the rows it handed out for good: only
// those are marked, and a failed hand-out marks none.
TEST_F(SpoolTest, TakeBatchMarksOnlyWhatTheReaderNames) {
  for (const char* body : {"a", "b", "c", "d"}) ASSERT_TRUE(spool_message("p", "x", body, base).ok());
  struct Case {
    spool_take::BatchLimits limits;
    std::optional<std::vector<size_t>> take;  // indexes into the offered rows
    std::vector<std::string> offered, left;
  };
  const Case cases[] = {
      {{2, 1 << 20}, std::nullopt, {"a", "b"}, {"a", "b", "c", "d"}},
      {{2, 1 << 20}, std::vector<size_t>{}, {"a", "b"}, {"a", "b", "c", "d"}},
      {{10, 1 << 20}, std::vector<size_t>{0, 1}, {"a", "b", "c", "d"}, {"c", "d"}},
      {{10, 1}, std::vector<size_t>{0}, {"c"}, {"d"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> offered;
    int64_t pending = 0;
    const auto st = spool_take::take_batch("p", base, c.limits,
                                           [&](const spool_take::Batch& batch) -> std::optional<spool_holds::Marks> {
                                             for (const auto& row : batch.rows) offered.push_back(row.body);
                                             pending = batch.pending;
                                             if (!c.take) return std::nullopt;
                                             spool_holds::Marks marks;
                                             for (size_t i : *c.take) marks.delivered.push_back(batch.rows[i].id);
                                             return marks;
                                           });
    EXPECT_EQ(st.ok(), c.take.has_value());
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(pending, static_cast<int64_t>(peek_bodies().size() + (c.take ? c.take->size() : 0)));
    EXPECT_EQ(peek_bodies(), c.left);
  }
  bool called = false;
  exec("UPDATE messages SET delivered = 1");
  EXPECT_TRUE(spool_take::take_batch("p", base, {}, [&](const spool_take::Batch&) {
                called = true;
                return std::optional<spool_holds::Marks>();
              }).ok());
  EXPECT_FALSE(called) << "nothing pending: nothing offered";
}

// A large message handed out a part at a time: the row is offered without
// its body, whose slices are read on demand, and only while it is the oldest
// pending row and the reader's conversation has its first parts.
TEST_F(SpoolTest, TakeSlicesOffersTheOldestRowAPieceAtATime) {
  std::string large(3 * 1024 * 1024, 'a');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('b' + (i / 4096) % 20);
  ASSERT_TRUE(spool_message("p", "bob", large, base).ok());
  ASSERT_TRUE(spool_message("p", "carol", "after", base).ok());
  const int64_t row = ints("SELECT id FROM messages WHERE body = 'after'")[0] - 1;

  // A reader with no transcript: the parts its session kept are its own.
  const auto conversation = [&](std::string_view session) { return spool_parts::conversation("p", base, session, {}); };
  const auto offered_to = [&](std::string_view session) {
    bool called = false;
    const auto taken = spool_take::take_slices("p", base, conversation(session), [&](const spool_take::RowSlices&) {
      called = true;
      return std::optional(spool_holds::Marks{});
    });
    EXPECT_TRUE(taken.ok());
    EXPECT_EQ(taken.ok() && *taken, called);
    return called;
  };
  EXPECT_FALSE(offered_to("s")) << "no part went anywhere yet";
  const spool_parts::Parts parts{row, "s", 2, 400, 9000, false};
  ASSERT_TRUE(spool_holds::settle("p", base, spool_holds::Marks{{}, {}, std::nullopt, parts}).ok());
  EXPECT_FALSE(offered_to("t")) << "another conversation starts the message over";
  EXPECT_FALSE(offered_to("")) << "no conversation is no conversation's";

  spool_take::RowSlices seen;
  std::vector<std::string> slices;
  auto taken =
      spool_take::take_slices("p", base, conversation("s"), [&](const spool_take::RowSlices& r) -> std::optional<spool_holds::Marks> {
        seen = r;
        for (const auto& [at, n] : std::vector<std::pair<size_t, size_t>>{
                 {0, 10}, {2 * 1024 * 1024 + 7, 9000}, {large.size() - 5, 100}, {large.size() + 1, 4}}) {
          const auto slice = r.read(at, n);
          slices.push_back(slice.value_or("<failed>"));
        }
        return spool_holds::Marks{};
      });
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_TRUE(*taken);
  EXPECT_EQ(seen.id, row);
  EXPECT_EQ(seen.from_id, "bob");
  EXPECT_EQ(seen.body_size, large.size());
  EXPECT_EQ(seen.pending, 2);
  EXPECT_EQ(seen.parts, parts);
  EXPECT_EQ(slices, (std::vector<std::string>{large.substr(0, 10), large.substr(2 * 1024 * 1024 + 7, 9000),
                                              large.substr(large.size() - 5), ""}));
  EXPECT_EQ(peek_bodies().size(), 2u) << "nothing marked";

  // Marked with its last part.
  taken = spool_take::take_slices("p", base, conversation("s"), [&](const spool_take::RowSlices& r) {
    return std::optional(spool_holds::Marks{{r.id}, {}});
  });
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
  EXPECT_EQ(peek_bodies(), std::vector<std::string>{"after"});
  EXPECT_EQ(ints("SELECT COUNT(*) FROM parts"), std::vector<int64_t>{0}) << "a delivered message's parts are forgotten";
  // No longer the oldest pending row: not offered.
  EXPECT_FALSE(offered_to("s"));
}

// A hand-out's hold keeps its rows from every read (a poll's included) while
// later rows go out, until its holder settles it or the hold's time is up; a
// holder's read ends every hold it does not name, and a hold that ends is
// announced on the marker, for a poll that waits on it.
TEST_F(SpoolTest, AHoldKeepsItsRowsFromEveryReadUntilItsSettleOrItsEnd) {
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(spool_message("p", "x", body, base).ok());
  const auto id_of = [&](const char* body) { return ints("SELECT id FROM messages WHERE body = '" + std::string(body) + "'")[0]; };
  const auto readable = [&] {
    std::vector<std::string> out;
    for (const auto& row : *spool_take::peek_batch("p", base, 0)) out.push_back(row.body);
    return out;
  };
  const auto hold = [&](const spool_holds::Marks& settled, std::vector<int64_t> rows) {
    std::vector<std::string> offered;
    EXPECT_TRUE(spool_take::take_batch(
                    "p", base, {},
                    [&](const spool_take::Batch& batch) {
                      for (const auto& row : batch.rows) offered.push_back(row.body);
                      return std::optional(spool_holds::Marks{{}, rows});
                    },
                    settled)
                    .ok());
    return offered;
  };
  EXPECT_EQ(hold({}, {id_of("a")}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(readable(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"a", "b", "c"})) << "held, still pending";
  // Its holder, still waiting, keeps the hold and is offered only the rest.
  EXPECT_EQ(hold({{}, {id_of("a")}}, {}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(readable(), (std::vector<std::string>{"b", "c"}));

  // Settled as lost: the row is read again, and the marker moved for it.
  const MarkerStamp before = marker_stamp("p", base);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(spool_holds::settle("p", base, {}).ok());
  EXPECT_EQ(readable(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(marker_stamp("p", base) == before);

  // Settled as kept: delivered, with no hold left behind.
  hold({}, {id_of("a"), id_of("b")});
  ASSERT_TRUE(spool_holds::settle("p", base, {{id_of("a")}, {id_of("b")}}).ok());
  EXPECT_EQ(readable(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"b", "c"}));
  // A holder whose record was lost names nothing: its read ends every hold.
  EXPECT_EQ(hold({}, {}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ints("SELECT COUNT(*) FROM holds"), (std::vector<int64_t>{0}));

  // A hold ends by itself: at its time, or at once when it lies further ahead
  // than any hold lasts (set before the clock went back).
  struct Case {
    const char* what;
    int64_t until_from_now;
    bool read;
  };
  for (const auto& c : {Case{"within its time", 60, false}, Case{"its time is up", -1, true},
                        Case{"further ahead than a hold lasts", spool_holds::HOLD_SECS + 120, true}}) {
    exec("INSERT OR REPLACE INTO holds (id, until_epoch) VALUES (" + std::to_string(id_of("b")) + ", " +
         std::to_string(now_epoch() + c.until_from_now) + ")");
    EXPECT_EQ(readable().front() == "b", c.read) << c.what;
  }
}

// A hold that runs out before its holder settles it is settled by the
// hand-out's proof, by whichever reader comes first: the transcript shows the
// hand-out kept, and its whole rows are delivered, never read again (a split
// message's row, of which only a part went out, is read again); it does not,
// and they are read again. A transcript that is not there shows nothing
// either way, and counts as holding it, as at the holder's own settle. The
// split message moves on in its conversation as far as the proof shows.
TEST_F(SpoolTest, AHoldThatRunsOutIsSettledByItsProof) {
  const fs::path transcript = home.path() / "s.jsonl";
  const std::string tag = "18f14a4ff6f893b8";
  const std::string kept_row =
      R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":"PreToolUse","stdout":")" + tag +
      "\"}}\n";
  // The result the host writes for the call it killed as it shut down.
  const std::string shutdown_row =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"Exit code 137 [killed while Claude Code was shutting down]"}]}})" "\n";
  const std::string queued_row =
      R"({"type":"attachment","attachment":{"type":"queued_command","prompt":")" + tag + "\"}}\n";
  const std::string earlier = R"({"type":"user","message":{"content":"go on"}})" "\n";
  struct Case {
    const char* what;
    std::optional<std::string> after;  // the transcript after the offset; none: no transcript
    bool whole_delivered;
  };
  for (const auto& c : {Case{"kept", kept_row, true}, Case{"thrown away", std::string(), false},
                        Case{"a queued prompt quoting it", queued_row, false},
                        Case{"the host shut down with it unread", kept_row + shutdown_row, false},
                        Case{"no transcript", std::nullopt, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove(transcript);
    if (c.after) {
      std::ofstream(transcript) << earlier << *c.after;
    }
    ASSERT_TRUE(spool_message("p", "x", "whole", base).ok());
    ASSERT_TRUE(spool_message("p", "x", "split", base).ok());
    const auto last = ints("SELECT id FROM messages ORDER BY id DESC LIMIT 2");
    const int64_t whole = last[1], split = last[0];
    const spool_holds::Proof proof{tag, transcript.string(), earlier.size(), {whole}};
    // Part 2 of the split message was kept before; this hand-out holds part 3.
    const spool_parts::Parts had{split, "s", 3, 5, 200, false};
    const spool_parts::Parts with_this{split, "s", 4, 5, 300, false, tag};
    ASSERT_TRUE(spool_holds::settle("p", base, spool_holds::Marks{{}, {}, std::nullopt, had}).ok());
    ASSERT_TRUE(spool_take::take_batch("p", base, {}, [&](const spool_take::Batch&) {
                  return std::optional(spool_holds::Marks{{}, {whole, split}, proof, with_this});
                }).ok());
    const auto held = spool_take::peek_batch("p", base, 0);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(held->empty()) << "held";
    // Brought to its end, as the time would.
    exec("UPDATE holds SET until_epoch = " + std::to_string(now_epoch() - 1));
    const auto rows = spool_take::peek_batch("p", base, 0);
    ASSERT_TRUE(rows.ok());
    std::vector<int64_t> read;
    for (const auto& row : *rows) read.push_back(row.id);
    const std::vector<int64_t> want = c.whole_delivered ? std::vector<int64_t>{split} : std::vector<int64_t>{whole, split};
    EXPECT_EQ(read, want);
    EXPECT_EQ(ints("SELECT COUNT(*) FROM holds"), (std::vector<int64_t>{0}));
    EXPECT_EQ(ints("SELECT next_part FROM parts WHERE kept = 1 ORDER BY next_part"),
              (c.whole_delivered ? std::vector<int64_t>{3, 4} : std::vector<int64_t>{3}))
        << "what the conversation has";
    EXPECT_EQ(ints("SELECT COUNT(*) FROM parts WHERE kept = 0"), (std::vector<int64_t>{0})) << "no candidate left";
    ASSERT_TRUE(mark_delivered("p", read, base).ok());
  }
}

TEST_F(SpoolTest, PendingCounts) {
  ASSERT_TRUE(spool_message_deferred("p", "a", "1", base).ok());
  ASSERT_TRUE(spool_message_deferred("p", "a", "2", base).ok());
  ASSERT_TRUE(spool_message("p", "a", "3", base).ok());
  EXPECT_EQ(*pending_count("p", base), 3);
  EXPECT_EQ(*pending_count_non_deferred("p", base), 1);
  exec("UPDATE messages SET delivered = 1 WHERE id = 1");
  EXPECT_EQ(*pending_count("p", base), 2);
}

TEST_F(SpoolTest, TtlBoundary) {
  struct Case {
    const char* body;
    int64_t age, ttl;
  };
  const Case cases[] = {{"exact", 10, 10}, {"stale", 11, 10}, {"zero", 100000, 0}, {"negative", 100000, -5}};
  struct Seen {
    std::optional<int64_t> pending;
    std::vector<int64_t> rows_after_count, rows_after_peek;
    std::vector<std::string> peeked;
    std::vector<protocol::Message> drained;
  };
  // The whole check must see one wall-clock second: on a loaded machine one
  // that spans a tick is run again.
  ASSERT_TRUE(spool_message("p", "", "seed", base).ok());  // the spool exists
  Seen seen;
  for (int attempt = 0; attempt < 20; ++attempt) {
    exec("DELETE FROM messages");
    const int64_t now = now_epoch();
    for (const auto& c : cases) {
      exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', '" + std::string(c.body) +
           "', " + std::to_string(now - c.age) + ", " + std::to_string(c.ttl) + ")");
    }
    const auto pending = pending_count("p", base);
    seen.pending = pending.ok() ? std::optional(*pending) : std::nullopt;
    seen.rows_after_count = ints("SELECT COUNT(*) FROM messages");
    seen.peeked = peek_bodies();
    seen.rows_after_peek = ints("SELECT COUNT(*) FROM messages");
    auto drained = drain_all("p", base);
    seen.drained = drained.ok() ? *drained : std::vector<protocol::Message>{};
    if (now_epoch() == now) break;
  }
  EXPECT_EQ(seen.pending, 3);
  EXPECT_EQ(seen.rows_after_count, (std::vector<int64_t>{4})) << "counting deletes nothing";
  EXPECT_EQ(seen.peeked, (std::vector<std::string>{"exact", "zero", "negative"}));
  EXPECT_EQ(seen.rows_after_peek, (std::vector<int64_t>{3})) << "peek purged the stale row";
  EXPECT_EQ(seen.drained, (std::vector<protocol::Message>{{"", "exact"}, {"", "zero"}, {"", "negative"}}));
}

TEST_F(SpoolTest, FailedUpdateLeavesEveryRowPending) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool_message("p", "a", body, base).ok());
  exec("CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN OLD.id = 2 "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto all = drain_all("p", base);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, ErrorKind::Sqlite);
  EXPECT_NE(all.error().message.find("refused by test"), std::string::npos);
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<int64_t>{0, 0, 0}));

  EXPECT_FALSE(mark_delivered("p", {1, 2}, base).ok());
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<int64_t>{0, 0, 0}));

  ASSERT_EQ(**drain_one("p", base), (protocol::Message{"a", "one"}));
  auto second = drain_one("p", base);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<int64_t>{1, 0, 0}));
}

TEST_F(SpoolTest, FailedInsertWritesNoMarker) {
  ASSERT_TRUE(spool_message("p", "a", "x", base).ok());
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
  fs::remove(base / "p" / ".has-messages");
  EXPECT_FALSE(spool_message("p", "a", "y", base).ok());
  EXPECT_FALSE(spool_message_deferred("p", "a", "y", base).ok());
  EXPECT_FALSE(fs::exists(base / "p" / ".has-messages"));
}

TEST_F(SpoolTest, ConcurrentDrainsNeverReturnARowTwice) {
  constexpr int kRows = 120;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(spool_message("p", "s", std::to_string(i), base).ok());
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::vector<protocol::Message> got;
        if (t % 2 == 0) {
          auto one = drain_one("p", base);
          if (!one.ok() || !*one) break;
          got.push_back(**one);
        } else {
          auto all = drain_all("p", base);
          if (!all.ok()) break;
          got = *all;
          if (got.empty() && *pending_count("p", base) == 0) break;
        }
        std::lock_guard lock(mu);
        for (const auto& m : got) seen.push_back(m.body);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(kRows));
}

TEST_F(SpoolTest, OldSchemaGainsColumns) {
  fs::create_directories(base / "old");
  {
    auto conn = sqlite::Connection::open(base / "old" / "spool.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'legacy', 1)")
                    .ok());
  }
  EXPECT_EQ(*pending_count_non_deferred("old", base), 1);
  EXPECT_EQ(ints("SELECT delivered + deferred FROM messages", "old"), (std::vector<int64_t>{0}));
  EXPECT_EQ(ints("SELECT COUNT(*) FROM holds", "old"), (std::vector<int64_t>{0}));
  ASSERT_TRUE(spool_message_deferred("old", "y", "new", base).ok());
  EXPECT_EQ(ints("SELECT deferred FROM messages ORDER BY id", "old"), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(*drain_non_deferred("old", base), (std::vector<protocol::Message>{{"x", "legacy"}}));

  // A spool of the first numbered schema gains the hold.
  fs::create_directories(base / "one");
  {
    auto conn = sqlite::Connection::open(base / "one" / "spool.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                           "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'kept', 1);"
                           "PRAGMA user_version = 1")
                    .ok());
  }
  ASSERT_TRUE(spool_holds::settle("one", base, {}).ok());
  EXPECT_EQ(ints("SELECT COUNT(*) FROM holds", "one"), (std::vector<int64_t>{0}));
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages WHERE delivered = 0", "one"), (std::vector<int64_t>{1}));

  // A spool whose holds had no proof gains it; a hold it had, once it runs
  // out, ends as it did.
  fs::create_directories(base / "two");
  {
    auto conn = sqlite::Connection::open(base / "two" / "spool.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                           "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                           "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL);"
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'held', 1);"
                           "INSERT INTO holds (id, until_epoch) VALUES (1, 1);"
                           "PRAGMA user_version = 2")
                    .ok());
  }
  EXPECT_EQ(spool_take::peek_batch("two", base, 0)->size(), 1u);
  EXPECT_EQ(ints("SELECT COUNT(*) FROM pragma_table_info('holds') WHERE name IN ('tag', 'transcript', "
                 "'at_offset', 'kept')",
                 "two"),
            (std::vector<int64_t>{4}));
}

// A hold row that cannot be read (its end or its message not stored as a
// number) holds nothing: every reader, a poll's and a hook's, gets the rows,
// and the first poll read ends it and says so once. Kept, it stopped the
// perch: every read failed on it.
TEST_F(SpoolTest, AHoldThatCannotBeReadHoldsNothing) {
  struct Case {
    const char* what;
    const char* holds;  // the holds table as a damaged spool of version 2 has it; null: as made
    std::string rows;   // values for (id, until_epoch), with message 1, 2, 3 pending
  };
  const std::string soon = std::to_string(now_epoch() + 600);
  int n = 0;
  for (const auto& c :
       {Case{"an end of text", nullptr, "(1, 'soon'), (2, '" + soon + "x')"},
        Case{"an end of a real number", nullptr, "(1, " + soon + ".5), (2, 1.5)"},
        Case{"an end of a blob", nullptr, "(1, x'00'), (2, x'" + std::string("31") + "')"},
        Case{"an untyped holds with text", "CREATE TABLE holds (id, until_epoch)",
             "('1', '" + soon + "'), (2, 'later'), ('three', " + soon + ")"}}) {
    SCOPED_TRACE(c.what);
    const std::string id = "p" + std::to_string(++n);
    fs::create_directories(base / id);
    {
      auto conn = sqlite::Connection::open(base / id / "spool.db");
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec((std::string("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
                                           "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
                                           "INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred "
                                           "INTEGER NOT NULL DEFAULT 0);") +
                              (c.holds ? c.holds : "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL)") +
                              ";INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'a', 1), ('x', 'b', 1), "
                              "('x', 'c', 1);PRAGMA user_version = 2")
                                 .c_str())
                      .ok());
    }
    exec("INSERT INTO holds (id, until_epoch) VALUES " + c.rows, id);
    // A hook's read offers every row.
    std::vector<std::string> offered;
    ASSERT_TRUE(spool_take::take_batch(id, base, {}, [&](const spool_take::Batch& batch) {
                  for (const auto& row : batch.rows) offered.push_back(row.body);
                  return std::optional(spool_holds::Marks{});
                }).ok());
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "b", "c"}));
    exec("INSERT INTO holds (id, until_epoch) VALUES " + c.rows, id);
    spool_take::Mended ended{-1, {}};
    const auto rows = spool_take::peek_batch(id, base, 0, {}, &ended);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> read;
    for (const auto& row : *rows) read.push_back(row.body);
    EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_GT(ended.unreadable_holds, 0);
    ASSERT_TRUE(spool_take::peek_batch(id, base, 0, {}, &ended).ok());
    EXPECT_EQ(ended.unreadable_holds, 0) << "said once";
    // A hold set now holds as ever.
    ASSERT_TRUE(spool_take::take_batch(id, base, {}, [&](const spool_take::Batch& batch) {
                  return std::optional(spool_holds::Marks{{}, {batch.rows.front().id}});
                }).ok());
    EXPECT_EQ(spool_take::peek_batch(id, base, 0)->size(), 2u);
  }
}

// The upgrade records the schema's version only when every step succeeded,
// and never sets a newer one back.
TEST_F(SpoolTest, TheUpgradeRecordsItsVersionOnlyWhenEveryStepSucceeded) {
  const auto make = [&](const std::string& id, const std::string& schema) {
    fs::create_directories(base / id);
    auto conn = sqlite::Connection::open(base / id / "spool.db");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec(("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                            "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                            "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'waiting', 1);" +
                            schema)
                               .c_str())
                    .ok());
  };
  const auto version = [&](const std::string& id) {
    auto conn = sqlite::Connection::open(base / id / "spool.db");
    return *conn->user_version();
  };

  // A `holds` that is a view holds no row: it gives way to the table.
  make("view", "CREATE VIEW holds AS SELECT id, created_at AS until_epoch FROM messages; PRAGMA user_version = 2");
  const auto rows = spool_take::peek_batch("view", base, 0);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "waiting");
  EXPECT_EQ(version("view"), spool_schema::SCHEMA_VERSION);
  EXPECT_EQ(ints("SELECT COUNT(*) FROM sqlite_master WHERE name = 'holds' AND type = 'table'", "view"),
            (std::vector<int64_t>{1}));

  // An earlier build recorded version 3 over such a view: the next step
  // mends it.
  make("view3", "CREATE VIEW holds AS SELECT id, created_at AS until_epoch FROM messages; PRAGMA user_version = 3");
  const auto mended = spool_take::peek_batch("view3", base, 0);
  ASSERT_TRUE(mended.ok()) << mended.error().message;
  ASSERT_EQ(mended->size(), 1u);
  EXPECT_EQ(version("view3"), spool_schema::SCHEMA_VERSION);

  // A step that fails (an index has the name) records nothing, and says why.
  make("index", "CREATE INDEX holds ON messages(body); PRAGMA user_version = 2");
  for (int i = 0; i < 2; ++i) {
    const auto refused = spool_take::peek_batch("index", base, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("could not be brought from version 2 to 3"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(version("index"), 2);
  }

  // A newer spool is read as it is and keeps its version.
  make("newer", "CREATE TABLE holds (id INTEGER PRIMARY KEY, until_epoch INTEGER NOT NULL, tag TEXT, transcript "
                "TEXT, at_offset INTEGER, kept INTEGER NOT NULL DEFAULT 0, more TEXT); PRAGMA user_version = 9");
  ASSERT_TRUE(spool_message("newer", "y", "new", base).ok());
  const auto newer = spool_take::peek_batch("newer", base, 0);
  ASSERT_TRUE(newer.ok()) << newer.error().message;
  EXPECT_EQ(newer->size(), 2u);
  EXPECT_EQ(version("newer"), 9);
}

TEST_F(SpoolTest, BadIdsFailEveryOperationAndCreateNothing) {
  for (const std::string id : {"", ".", "..", "a/b", "../escape", "a\\b", "c:d"}) {
    EXPECT_FALSE(open(id, base).ok()) << id;
    EXPECT_FALSE(spool_message(id, "a", "b", base).ok()) << id;
    EXPECT_FALSE(spool_message_deferred(id, "a", "b", base).ok()) << id;
    EXPECT_FALSE(pending_count(id, base).ok()) << id;
    EXPECT_FALSE(pending_count_non_deferred(id, base).ok()) << id;
    EXPECT_FALSE(drain_all(id, base).ok()) << id;
    EXPECT_FALSE(drain_non_deferred(id, base).ok()) << id;
    EXPECT_FALSE(drain_one(id, base).ok()) << id;
    EXPECT_FALSE(peek_all(id, base).ok()) << id;
    EXPECT_FALSE(mark_delivered(id, {1}, base).ok()) << id;
  }
  EXPECT_TRUE(fs::is_empty(base));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

TEST_F(SpoolTest, SpoolingToUnknownIdCreatesItsPerch) {
  ASSERT_TRUE(spool_message("newcomer", "a", "hi", base).ok());
  EXPECT_TRUE(fs::exists(base / "newcomer" / "spool.db"));
  EXPECT_TRUE(fs::exists(base / "newcomer" / ".has-messages"));
  EXPECT_TRUE(open("newcomer", base).ok());
  EXPECT_TRUE(open("newcomer", base).ok());
}

}  // namespace
}  // namespace vesk::spool

namespace vesk::spool {
namespace {

// A default-constructed view has a null data pointer; it must still store the
// empty sender, not NULL, or the NOT NULL column refuses anonymous messages.
TEST_F(SpoolTest, EmptySenderViewStoresEmptyText) {
  ASSERT_TRUE(spool_message("p", std::string_view{}, "anon", base).ok());
  ASSERT_TRUE(spool_message_deferred("p", std::string_view{}, "anon-later", base).ok());
  auto texts = drain_all("p", base);
  ASSERT_TRUE(texts.ok()) << texts.error().message;
  EXPECT_EQ(*texts, (std::vector<protocol::Message>{{"", "anon"}, {"", "anon-later"}}));
}

}  // namespace
}  // namespace vesk::spool

namespace vesk::spool {
namespace {

// The pending read and the purge must not scan delivered rows: a perch that
// has received many messages polls as cheaply as a fresh one.
TEST_F(SpoolTest, PendingReadAndPurgeUseIndexes) {
  ASSERT_TRUE(spool_message("p", "a", "b", base).ok());
  auto conn = raw();
  const std::pair<const char*, const char*> plans[] = {
      {"EXPLAIN QUERY PLAN SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
       "messages_pending"},
      {"EXPLAIN QUERY PLAN SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id "
       "ASC",
       "messages_pending"},
      {"EXPLAIN QUERY PLAN DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 5",
       "messages_expiring"},
  };
  for (const auto& [sql, index] : plans) {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << sql;
    std::string plan;
    while (*stmt->step()) plan += *stmt->column_text(3) + "\n";
    EXPECT_NE(plan.find(index), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace vesk::spool
