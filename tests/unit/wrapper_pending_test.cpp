// The store of what a Psyche owes: one file per entry, what a take-up finds
// after any end of a wrapper, damaged or planted files, the caps, the first
// form of the store, and the pace of tries.
#include "live/wrapper/dead_letters.hpp"
#include "live/wrapper/first_form.hpp"
#include "live/wrapper/pending.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "common/veskery.hpp"
#include "live/wrapper/deps.hpp"
#include "road/spool.hpp"
#include "road/spool_take.hpp"
#include "support/files.hpp"
#include "support/kill_at_step.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::wrapper::pending {
namespace {

using std::chrono::seconds;

class WrapperPending : public ::testing::Test {
 protected:
  WrapperPending() { fs::create_directories(perch_); }

  Queue queue() {
    return Queue(perch_, [this](const std::string& line) { lines_.push_back(line); });
  }
  fs::path store() const { return veskery::pending_dir_in(perch_); }
  fs::path message_file(uint64_t seq) const {
    return veskery::pending_entry_file_in(store(), {veskery::PendingKind::Message, seq});
  }
  fs::path answer_file(uint64_t seq) const {
    return veskery::pending_entry_file_in(store(), {veskery::PendingKind::Answer, seq});
  }
  size_t files_in(const fs::path& dir) const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all_lines() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  test::TempDir dir_;
  fs::path perch_ = dir_.path() / "velmo-psyche";
  std::vector<std::string> lines_;
};

TEST_F(WrapperPending, EachMessageIsItsOwnFileAndAnAnswerRemovesIt) {
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("m1"));
  ASSERT_TRUE(q.push("m2 \"quoted\"\nline"));
  EXPECT_EQ(files_in(store()), 2u);
  const auto head = q.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text, "m1");
  q.answered(head->seq, {{"bob", "p", "re:m1"}});
  EXPECT_FALSE(fs::exists(message_file(head->seq)));

  auto again = queue();
  again.take_up();
  EXPECT_TRUE(logged("pending: 1 message(s) wait from an earlier wrapper and are answered first; 1 answer(s)"));
  EXPECT_EQ(again.head()->text, "m2 \"quoted\"\nline");
  std::vector<Delivery> sent;
  EXPECT_EQ(again.flush([&](const Delivery& d) {
    sent.push_back(d);
    return true;
  }),
            0u);
  EXPECT_EQ(sent, (std::vector<Delivery>{{"bob", "p", "re:m1"}}));
  again.answered(again.head()->seq, {});
  EXPECT_FALSE(fs::exists(store()));  // nothing owed: no store left
}

// Between recording a turn's answers and removing its message, the wrapper
// may end: its answers then do not count, and the message's turn comes again.
TEST_F(WrapperPending, AnswersOfAMessageStillStoredDoNotCount) {
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("m1"));
  const uint64_t m1 = q.head()->seq;
  test::write_text_file(answer_file(m1 + 1), R"({"target":"bob","from":"p","body":"half","for":)" + std::to_string(m1) + "}");
  test::write_text_file(answer_file(m1 + 2), R"({"target":"carol","from":"p","body":"earlier","for":0})");
  auto again = queue();
  again.take_up();
  EXPECT_EQ(peek(perch_).messages, std::vector<std::string>{"m1"});
  EXPECT_EQ(peek(perch_).outbox, (std::vector<Delivery>{{"carol", "p", "earlier"}}));
  EXPECT_FALSE(fs::exists(answer_file(m1 + 1)));
  EXPECT_EQ(again.head()->text, "m1");
  // A new entry never takes the place of one found.
  ASSERT_TRUE(again.push("m2"));
  EXPECT_EQ(test::read_text_file(answer_file(m1 + 2)).find("earlier") != std::string::npos, true);
}

// A damaged or planted entry is set aside alone; its neighbours are taken up.
TEST_F(WrapperPending, AnEntryThatCannotBeReadIsSetAsideAlone) {
  auto q = queue();
  q.take_up();
  for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_TRUE(q.push(m));
  q.send_later({{"bob", "p", "a1"}, {"bob", "p", "a2"}});
  test::write_text_file(message_file(2), std::string(100000, '[') + std::string(100000, ']'));  // too deep
  fs::remove(message_file(3));
  fs::create_symlink(dir_.path() / "elsewhere", message_file(3));
  test::write_text_file(message_file(4), R"({"message": 4})");
  test::write_text_file(answer_file(6), R"({"target":"bob","from":"p"})");
  test::write_text_file(store() / "notes.txt", "not an entry");

  auto again = queue();
  again.take_up();
  std::vector<std::string> heads;
  while (auto head = again.head()) {
    heads.push_back(head->text);
    again.answered(head->seq, {});
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"m1", "m5"})) << all_lines();
  std::vector<Delivery> sent;
  again.flush([&](const Delivery& d) {
    sent.push_back(d);
    return true;
  });
  EXPECT_EQ(sent, (std::vector<Delivery>{{"bob", "p", "a2"}}));
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(store())) aside += e.path().native().find(".unreadable-") != std::string::npos;
  EXPECT_EQ(aside, 4u) << all_lines();
  EXPECT_TRUE(fs::exists(store() / "notes.txt"));
  EXPECT_TRUE(logged("set aside as m-00000000000000000002.json.unreadable-"));
}

TEST_F(WrapperPending, TheCapsLeaveAMessageOutsideWithNothingTaken) {
  auto q = queue();
  q.take_up();
  for (size_t i = 0; i < MAX_MESSAGES; ++i) ASSERT_TRUE(q.push("m" + std::to_string(i)));
  EXPECT_FALSE(q.push("one too many"));
  EXPECT_EQ(q.waiting(), MAX_MESSAGES);
  q.answered(q.head()->seq, {});
  EXPECT_TRUE(q.push("room again"));

  // Bytes count too: large entries (sparse: only their size matters until
  // their turn), each within its cap, leave room for a small message only.
  fs::remove_all(store());
  fs::create_directories(store());
  const uint64_t entries = MAX_BYTES / ENTRY_LIMIT + 1;
  for (uint64_t seq = 1; seq <= entries; ++seq) {
    test::write_text_file(message_file(seq), "{");
    ASSERT_EQ(::truncate(message_file(seq).c_str(), static_cast<off_t>((MAX_BYTES - 2 * 1024 * 1024) / entries)), 0);
  }
  auto big = queue();
  big.take_up();
  EXPECT_FALSE(big.push(std::string(3 * 1024 * 1024, 'x')));
  EXPECT_TRUE(big.push("small"));
}

TEST_F(WrapperPending, ASetAsideMessageBecomesADeadLetterWithItsNotices) {
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("bad"));
  ASSERT_TRUE(q.push("good"));
  const auto bad = *q.head();
  EXPECT_EQ(q.refused(bad.seq), 1u);
  EXPECT_EQ(q.refused(bad.seq), 2u);
  q.set_aside(bad, "too long", {{"bob", "p", "could not"}});
  EXPECT_EQ(q.head()->text, "good");
  EXPECT_EQ(q.refusals(q.head()->seq), 0u);
  q.dead_letter("over the caps", "the queue was full");
  const auto letters = dead_letters::read(perch_);
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0], (std::pair<std::string, std::string>{"bad", "too long"}));
  EXPECT_EQ(letters[1], (std::pair<std::string, std::string>{"over the caps", "the queue was full"}));
  EXPECT_EQ(peek(perch_).outbox, (std::vector<Delivery>{{"bob", "p", "could not"}}));
  EXPECT_EQ(peek(perch_).messages, std::vector<std::string>{"good"});
}

// The queue's first form, one document, is moved in once; what cannot be
// read of it stays in the file, set aside.
TEST_F(WrapperPending, TheFirstFormIsTakenUpOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
    size_t answers;
    bool kept_beside;
  };
  const Case cases[] = {
      {"whole", R"({"messages":["m1","m2"],"outbox":[{"target":"b","from":"p","body":"x"}],"told_self":true})",
       {"m1", "m2"}, 1, false},
      {"a damaged answer", R"({"messages":["m1","m2"],"outbox":[{"target":"b"},{"target":"b","from":"p","body":"x"}],"told_self":false})",
       {"m1", "m2"}, 1, true},
      {"a message that is no text", R"({"messages":["m1",7],"outbox":[],"told_self":false})", {"m1"}, 0, true},
      {"nested past the cap", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", {}, 0, true},
      {"broken", R"({"messages": ["m1")", {}, 0, true},
      {"not an object", "[]", {}, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(perch_);
    fs::create_directories(perch_);
    test::write_text_file(veskery::pending_file_in(perch_), c.text);
    auto q = queue();
    q.take_up();
    EXPECT_EQ(peek(perch_).messages, c.messages) << c.name;
    EXPECT_EQ(peek(perch_).outbox.size(), c.answers) << c.name;
    EXPECT_FALSE(fs::exists(veskery::pending_file_in(perch_))) << c.name;
    size_t beside = 0;
    for (const auto& e : fs::directory_iterator(perch_)) {
      beside += e.path().filename().native().starts_with("pending.json.unreadable-");
    }
    EXPECT_EQ(beside, c.kept_beside ? 1u : 0u) << c.name;
  }
}

TEST_F(WrapperPending, AHugeFirstFormIsSetAsideUnread) {
  fs::create_directories(perch_);
  const fs::path file = veskery::pending_file_in(perch_);
  test::write_text_file(file, "{");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(first_form::FIRST_FORM_LIMIT) + 1), 0);  // sparse
  auto q = queue();
  q.take_up();
  EXPECT_FALSE(q.has_messages());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(logged("set aside as pending.json.unreadable-")) << all_lines();
}

// A write that fails (here: the store's place is taken by a file) keeps the
// entry in memory; a later store() writes it once it can.
TEST_F(WrapperPending, WhatCannotBeWrittenStaysInMemoryUntilItCanBe) {
  fs::create_directories(perch_);
  test::write_text_file(store(), "in the way");
  auto q = queue();
  ASSERT_TRUE(q.push("m1"));
  q.answered(q.head()->seq, {{"bob", "p", "re:m1"}});
  ASSERT_TRUE(q.push("m2"));
  EXPECT_TRUE(logged("pending: could not record a message"));
  EXPECT_EQ(q.head()->text, "m2");
  fs::remove(store());
  q.store();
  EXPECT_EQ(peek(perch_).messages, std::vector<std::string>{"m2"});
  EXPECT_EQ(peek(perch_).outbox, (std::vector<Delivery>{{"bob", "p", "re:m1"}}));
}

TEST_F(WrapperPending, ThePlaceOfTheStoreMustBeADirectory) {
  fs::create_directories(perch_);
  fs::create_symlink(dir_.path(), store());
  auto q = queue();
  q.take_up();
  EXPECT_TRUE(logged("(not a directory); set aside as pending.unreadable-")) << all_lines();
  ASSERT_TRUE(q.push("m1"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(store())));
}

// Files larger than this cannot be written while it is in force (a disk
// that has room for a small entry and not for a large one).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// An answer that cannot be written keeps its message in the store: removing
// the message is what makes its answers count, so it must come after them,
// and only once they are on disk. A wrapper that ends meanwhile answers the
// message again; none ends with the message gone and its answer lost.
TEST_F(WrapperPending, AMessageStaysUntilItsAnswersAreOnDisk) {
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("m1"));
  const uint64_t m1 = q.head()->seq;
  const std::string answer(256 * 1024, 'a');
  {
    ScopedFileSizeLimit small(64 * 1024);
    q.answered(m1, {{"bob", "p", answer}});
  }
  EXPECT_TRUE(fs::exists(message_file(m1))) << all_lines();
  EXPECT_TRUE(logged("pending: could not record an answer"));
  auto after_an_end = queue();
  after_an_end.take_up();
  ASSERT_TRUE(after_an_end.head());
  EXPECT_EQ(after_an_end.head()->text, "m1");

  q.store();  // room again: the answer is written, then the message goes
  EXPECT_FALSE(fs::exists(message_file(m1)));
  EXPECT_EQ(peek(perch_).outbox, (std::vector<Delivery>{{"bob", "p", answer}}));
  EXPECT_TRUE(peek(perch_).messages.empty());
}

// Nothing of the queue is delivered while its first form is still moving in
// (an entry could not be written): a delivery then would be moved in again
// by the next start. Once the move is done, each answer goes once.
TEST_F(WrapperPending, NoAnswerIsDeliveredWhileTheFirstFormMovesIn) {
  const std::string large(128 * 1024, 'm');
  test::write_text_file(veskery::pending_file_in(perch_),
                        R"({"messages":[")" + large + R"("],"outbox":[{"target":"bob","from":"p","body":"a1"}]})");
  std::vector<Delivery> sent;
  const auto deliver = [&](const Delivery& d) {
    sent.push_back(d);
    return true;
  };
  auto q = queue();
  {
    ScopedFileSizeLimit small(64 * 1024);  // room for the answer, not for the message
    q.take_up();
    EXPECT_EQ(q.flush(deliver), 1u);
  }
  EXPECT_TRUE(sent.empty()) << all_lines();
  EXPECT_FALSE(q.due(SteadyClock::now()));
  EXPECT_TRUE(fs::exists(veskery::pending_file_in(perch_)));
  q.store();  // room again: the move is done
  EXPECT_FALSE(fs::exists(veskery::pending_file_in(perch_)));
  EXPECT_EQ(q.flush(deliver), 0u);
  EXPECT_EQ(sent, (std::vector<Delivery>{{"bob", "p", "a1"}}));
  EXPECT_EQ(q.waiting(), 1u);
}

// A move cut short after some of its entries were written is done again over
// the same seqs: what is on disk already is not queued a second time.
TEST_F(WrapperPending, AFirstFormMoveDoneAgainQueuesNothingTwice) {
  test::write_text_file(veskery::pending_file_in(perch_),
                        R"({"messages":["m1","m2"],"outbox":[{"target":"bob","from":"p","body":"a1"}]})");
  fs::create_directories(store());
  // Where the cut move left off: its seqs recorded, m1 and the answer written.
  test::write_text_file(veskery::pending_state_file_in(store()),
                        R"({"told_self":false,"head":0,"refusals":0,"first_form":1})");
  test::write_text_file(message_file(1), R"({"message":"m1"})");
  test::write_text_file(answer_file(3), R"({"target":"bob","from":"p","body":"a1","for":0})");
  auto q = queue();
  q.take_up();
  EXPECT_EQ(q.waiting(), 2u) << all_lines();
  std::vector<Delivery> sent;
  EXPECT_EQ(q.flush([&](const Delivery& d) {
    sent.push_back(d);
    return true;
  }),
            0u);
  EXPECT_EQ(sent, (std::vector<Delivery>{{"bob", "p", "a1"}}));
  EXPECT_EQ(peek(perch_).messages, (std::vector<std::string>{"m1", "m2"}));
}

// The first form is moved in by a process killed at each step of the move in
// turn (each rename or removal of a file, the last one armed never done), and
// then by one that finishes: each of its messages and answers is taken once,
// whichever step the kill cut.
TEST_F(WrapperPending, AFirstFormMoveKilledAtEveryStepTakesEachEntryOnce) {
  constexpr int MESSAGES = 12;
  constexpr int ANSWERS = 4;
  std::string doc = R"({"messages":[)";
  for (int i = 0; i < MESSAGES; ++i) doc += (i ? "," : "") + std::string("\"m") + std::to_string(i) + "\"";
  doc += R"(],"outbox":[)";
  for (int i = 0; i < ANSWERS; ++i) {
    doc += (i ? "," : "") + std::string(R"({"target":"bob","from":"p","body":"a)") + std::to_string(i) + "\"}";
  }
  doc += R"(],"told_self":true})";
  uint64_t step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    fs::remove_all(perch_);
    fs::create_directories(perch_);
    test::write_text_file(veskery::pending_file_in(perch_), doc);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::kill_at_file_step(step);
      auto q = Queue(perch_, [](const std::string&) {});
      q.take_up();
      test::kill_at_file_step(0);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool cut = WIFSIGNALED(status);
    auto q = queue();
    q.take_up();
    EXPECT_TRUE(q.told_self());
    std::map<std::string, int> taken;
    while (auto head = q.head()) {
      ++taken[head->text];
      q.answered(head->seq, {});
    }
    q.flush([&](const Delivery& d) {
      ++taken[d.body];
      return true;
    });
    ASSERT_EQ(taken.size(), static_cast<size_t>(MESSAGES + ANSWERS));
    for (const auto& [text, times] : taken) ASSERT_EQ(times, 1) << text;
    EXPECT_FALSE(fs::exists(veskery::pending_file_in(perch_)));
    if (!cut) break;  // the move ran to its end: every step before was cut once
  }
  EXPECT_GT(step, static_cast<uint64_t>(MESSAGES + ANSWERS));
}

// A name past the range of seqs was planted: it is set aside, and the counter
// neither wraps nor gives a new message a number that is never taken up.
TEST_F(WrapperPending, ASeqPastTheRangeIsSetAsideAndTheCounterNeverWraps) {
  fs::create_directories(store());
  test::write_text_file(message_file(UINT64_MAX), R"({"message":"planted"})");
  test::write_text_file(message_file(3), R"({"message":"m3"})");
  auto q = queue();
  q.take_up();
  EXPECT_TRUE(logged("its number is past")) << all_lines();
  ASSERT_TRUE(q.push("m4"));
  auto again = queue();
  again.take_up();
  std::vector<std::string> heads;
  while (auto head = again.head()) {
    EXPECT_GT(head->seq, 0u);
    heads.push_back(head->text);
    again.answered(head->seq, {});
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"m3", "m4"}));
}

// A count of failed tries belongs to its message: a state left behind (its
// message removed by hand) is no new message's, and a new message never gets
// the number the state names.
TEST_F(WrapperPending, ACountWhoseMessageIsGoneIsNoNewMessagesCount) {
  fs::create_directories(store());
  test::write_text_file(message_file(1), R"({"message":"m1"})");
  test::write_text_file(veskery::pending_state_file_in(store()), R"({"told_self":false,"head":2,"refusals":4})");
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("new"));
  q.answered(q.head()->seq, {});
  const auto fresh = q.head();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->text, "new");
  EXPECT_NE(fresh->seq, 2u);
  EXPECT_EQ(q.refusals(fresh->seq), 0u);
  EXPECT_EQ(q.refused(fresh->seq), 1u);
  EXPECT_EQ(peek(perch_).refusals, 1u);
}

// Dead letters are bounded in number and bytes; the oldest go, with a line.
TEST_F(WrapperPending, DeadLettersAreBoundedAndTheOldestGo) {
  const fs::path dir = veskery::dead_letter_dir_in(perch_);
  fs::create_directories(dir);
  for (uint64_t seq = 1; seq <= dead_letters::MAX_DEAD_LETTERS; ++seq) {
    test::write_text_file(veskery::dead_letter_file_in(dir, seq, 100),
                          R"({"message":"d)" + std::to_string(seq) + R"(","reason":"full"})");
  }
  auto q = queue();
  q.take_up();
  for (int i = 0; i < 3; ++i) q.dead_letter("new" + std::to_string(i), "full");
  auto letters = dead_letters::read(perch_);
  ASSERT_EQ(letters.size(), dead_letters::MAX_DEAD_LETTERS);
  EXPECT_EQ(letters.front().first, "d4");
  EXPECT_EQ(letters.back().first, "new2");
  EXPECT_TRUE(logged("1 oldest dead letter(s) removed"));

  // Bytes: sparse letters whose sizes only count.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (uint64_t seq : {1, 2, 3}) {
    const fs::path f = veskery::dead_letter_file_in(dir, seq, 100);
    test::write_text_file(f, "{");
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(dead_letters::MAX_DEAD_BYTES / 3 + 1)), 0);
  }
  auto next = queue();
  next.take_up();
  next.dead_letter("newest", "full");
  EXPECT_FALSE(fs::exists(veskery::dead_letter_file_in(dir, 1, 100)));
  EXPECT_TRUE(fs::exists(veskery::dead_letter_file_in(dir, 2, 100)));
  EXPECT_EQ(dead_letters::read(perch_).back().first, "newest");
}

// A message taken from a hand-over file is known by that file's name, also
// to the next wrapper (it is the newest entry then).
TEST_F(WrapperPending, AMessageKnowsTheFileItCameFrom) {
  auto q = queue();
  q.take_up();
  ASSERT_TRUE(q.push("m1", "0001-7.line"));
  ASSERT_TRUE(q.push("m2", "0002-7.line"));
  EXPECT_EQ(q.holds("0002-7.line"), std::optional<bool>(true));
  EXPECT_EQ(q.holds("0003-7.line"), std::nullopt);
  auto again = queue();
  again.take_up();
  EXPECT_EQ(again.holds("0002-7.line"), std::optional<bool>(true));
  EXPECT_EQ(again.holds("0009-7.line"), std::nullopt);
  EXPECT_EQ(peek(perch_).messages, (std::vector<std::string>{"m1", "m2"}));
}

// An answer whose delivery an ended wrapper began is looked for where it
// went, by the target spool's own row ids, before it is delivered again; one
// that never arrived goes out. The same answer spooled before the mark is no
// receipt of this delivery.
TEST_F(WrapperPending, ADeliveryCutShortIsNotMadeTwice) {
  test::ScopedHome home;
  const pending::Receipts receipts = deps::WrapperDeps::real().receipts;
  const fs::path base = veskery::veskery_dir();
  for (const char* id : {"bob", "carol"}) fs::create_directories(base / id);
  // Earlier answers, alike.
  ASSERT_TRUE(spool::spool_message("bob", "p", "first", base));
  ASSERT_TRUE(spool::spool_message("carol", "p", "second", base));
  const auto spooled = [&](const Delivery& d) { return spool::spool_message(d.target, d.from, d.body, base).ok(); };
  auto q = queue();
  q.take_up();
  q.send_later({{"bob", "p", "first"}, {"carol", "p", "second"}});
  // The wrapper ends inside each delivery: after it arrived, and before.
  q.flush(
      [&](const Delivery& d) {
        if (d.body == "first") EXPECT_TRUE(spooled(d));
        return false;
      },
      receipts);
  auto again = queue();
  again.take_up();
  std::vector<Delivery> sent;
  again.flush(
      [&](const Delivery& d) {
        sent.push_back(d);
        return spooled(d);
      },
      receipts);
  EXPECT_EQ(sent, (std::vector<Delivery>{{"carol", "p", "second"}}));
  EXPECT_TRUE(logged("not delivered again"));
  EXPECT_TRUE(peek(perch_).outbox.empty());
  for (const char* id : {"bob", "carol"}) {
    const auto rows = spool_take::peek_batch(id, base, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u) << id;  // the earlier one, and the one delivery
  }
}

TEST(WrapperPendingPace, PausesDoubleUpToTwentyTimesTheFirst) {
  const std::vector<int64_t> want = {30, 60, 120, 240, 480, 600, 600};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(retry_pause(static_cast<uint32_t>(i + 1), seconds(30)).count(), want[i]);
  EXPECT_EQ(retry_pause(1000, seconds(30)), seconds(600));
  EXPECT_EQ(retry_pause(3, seconds(1)), seconds(4));
  EXPECT_EQ(retry_pause(40, seconds(1)), seconds(20));
}

TEST(WrapperPendingPace, RetryBaseComesFromTheEnvironmentWhenSound) {
  test::ScopedEnv env;
  const std::pair<const char*, int64_t> cases[] = {{nullptr, 30}, {"2", 2}, {"0", 30}, {"-3", 30}, {"x", 30}, {"5s", 30}};
  for (const auto& [value, want] : cases) {
    if (value) {
      env.set("VESK_PSYCHE_RETRY_SECS", value);
    } else {
      env.unset("VESK_PSYCHE_RETRY_SECS");
    }
    EXPECT_EQ(retry_base().count(), want) << (value ? value : "unset");
  }
}

TEST_F(WrapperPending, PaceOfTriesFollowsFailures) {
  auto q = queue();
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(q.due(t0));  // nothing waits
  ASSERT_TRUE(q.push("m"));
  EXPECT_TRUE(q.due(t0));
  EXPECT_EQ(q.failed(t0, seconds(30)), seconds(30));
  EXPECT_FALSE(q.due(t0 + seconds(29)));
  EXPECT_EQ(q.wait_left(t0 + std::chrono::milliseconds(29500)), 1u);
  EXPECT_TRUE(q.due(t0 + seconds(30)));
  EXPECT_EQ(q.failed(t0 + seconds(30), seconds(30)), seconds(60));
  q.no_pause();
  EXPECT_TRUE(q.due(t0 + seconds(31)));
  EXPECT_EQ(q.failed(t0 + seconds(31), seconds(30)), seconds(120));  // still the same streak
  q.end_streak();
  EXPECT_TRUE(q.due(t0 + seconds(31)));
  EXPECT_FALSE(q.wait_left(t0));
}

}  // namespace
}  // namespace vesk::wrapper::pending
