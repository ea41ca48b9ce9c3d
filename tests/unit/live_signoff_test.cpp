/*
 * Tests how signoff ends a live agent named "tosk". parse_has_psyche turns an optional text flag
 * into a yes or no. signoff_result may post a final init_signoff event to the Psyche perch's spool
 * in Self's name and record the last-commune epoch. It also removes Self's ready file but keeps
 * its info file, and it ends the process named in Self's perch only when that process is this
 * tool's listener for "tosk". The Signoff fixture gives each test a fresh home, writes perch
 * records with write_perch and reads the Psyche's spool back through peek_all.
 */
#include "live/signoff.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "support/fake_wrapper.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace vesk::live::signoff {
namespace {

namespace fs = std::filesystem;

// parse_has_psyche treats only the negative words listed here, in the casings shown, as false. An
// absent value, an empty string and any other text all count as having a Psyche.
TEST(HasPsyche, Table) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"true", true}, {"yes", true}, {"anything", true}, {"", true},
      {"false", false},     {"FALSE", false}, {"0", false},  {"no", false},      {"No", false},
  };
  // value_or gives the absent case a printable name in the failure message, since nullopt has no
  // text of its own.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_has_psyche(text), want) << text.value_or("<absent>");
}

class Signoff : public ::testing::Test {
 protected:
  // The pid argument is JSON text. "\"BUSY\"" stores a string pid, while a digit string such as
  // "1234" stores a number that signoff then weighs as a process to end.
  void self_perch(const std::string& pid) {
    test::write_perch(home_.path(), "tosk", test::record_json("tosk", pid, "sid", "live"));
  }
  std::vector<spool::SpoolRow> psyche_rows() {
    // A missing or unreadable spool is treated as no rows, so callers that expect nothing sent can
    // simply check empty().
    auto rows = spool::peek_all("tosk-psyche", veskery::veskery_dir());
    return rows ? *rows : std::vector<spool::SpoolRow>{};
  }
  test::ScopedHome home_;
  test::TempDir tmp_;
};

TEST_F(Signoff, SendsTheEnvelopeMovesTheCursorAndSoftStopsSelf) {
  self_perch("\"BUSY\"");
  // The Psyche's perch, as write_perch lays it down, is what lets the envelope go out. The next
  // test shows that no envelope is sent without it.
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  // true states that Self has a Psyche, and "bye" becomes the final commune text at the end of the
  // event body.
  const auto outcome = signoff_result("tosk", true, std::string("bye"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->stopped);
  EXPECT_TRUE(outcome->has_psyche);
  const auto rows = psyche_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "tosk") << "sent in Self's name, the only sender its Psyche's poll passes it from";
  // The timestamp attribute changes on every run, so only the fixed prefix and the fixed suffix of
  // the body are compared.
  EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << rows[0].body;
  EXPECT_TRUE(rows[0].body.ends_with("FINAL COMMUNE:<br>bye</EVENT>"));
  // Any positive epoch passes; the exact moment of signoff is not checked.
  EXPECT_GT(std::stoll(test::read_text_file(veskery::last_commune_epoch_path("tosk"))), 0);
  // This is a soft stop: Self's ready file goes, but its info file stays.
  EXPECT_FALSE(fs::exists(veskery::ready_file("tosk")));
  EXPECT_TRUE(fs::exists(veskery::info_file("tosk")));
}

TEST_F(Signoff, NoEnvelopeWithoutThePsychesReadyOrWhenToldThereIsNone) {
  self_perch("\"BUSY\"");
  // With no Psyche perch, signoff still succeeds and still removes Self's ready file, but it
  // writes no commune epoch.
  ASSERT_TRUE(signoff_result("tosk", true, std::nullopt));  // no Psyche perch at all
  EXPECT_FALSE(fs::exists(veskery::last_commune_epoch_path("tosk")));
  EXPECT_FALSE(fs::exists(veskery::ready_file("tosk")));

  // The first call removed Self's ready file, so the perch is written again before the second
  // case.
  self_perch("\"BUSY\"");
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  // has_psyche set to false suppresses the envelope even though a Psyche perch now exists.
  const auto outcome = signoff_result("tosk", false, std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_psyche);
  EXPECT_TRUE(psyche_rows().empty());
  EXPECT_FALSE(fs::exists(veskery::last_commune_epoch_path("tosk")));
}

// Only the process that serves Self's perch is ended; a recorded pid that
// now names a stranger, this process, or a process of this tool serving
// another perch (a reused pid) is spared.
TEST_F(Signoff, EndsOnlyTheProcessThatServesSelf) {
  // Processes started from this fake look like this tool to signoff's check of who serves a perch.
  const auto fake = test::install_fake_vesk(tmp_.path());
  // Both fake polls watch the ready file of their own "<id>-psyche", so each id needs one for its
  // fake to keep running through every case.
  for (const char* id : {"tosk", "x"}) {
    test::write_text_file(veskery::ready_file(std::string(id) + "-psyche"), "");  // keeps the fake alive
  }
  // ours and other_perch run the same fake with the same arguments and differ only in the perch
  // id. That makes the id the deciding detail.
  auto ours = subprocess::spawn_detached_no_inherit(fake, {"poll", "tosk", "listen", "--live"}, {});
  auto other_perch = subprocess::spawn_detached_no_inherit(fake, {"poll", "x", "listen", "--live"}, {});
  auto stranger = subprocess::spawn_detached_no_inherit("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(ours && other_perch && stranger);

  struct Case {
    const char* name;
    uint32_t pid;
    bool ended;
  };
  // Self's listener comes last because it is the only process that gets ended. The earlier cases
  // need all three processes still alive.
  const Case cases[] = {
      {"a stranger", *stranger, false},
      {"this process", static_cast<uint32_t>(::getpid()), false},
      {"this tool serving another perch", *other_perch, false},
      {"Self's own listener", *ours, true},
  };
  for (const auto& c : cases) {
    // Each case writes a fresh perch record before its own signoff call.
    self_perch(std::to_string(c.pid));
    ASSERT_TRUE(signoff_result("tosk", false, std::nullopt)) << c.name;
    if (c.ended) {
      // Ending a process can take a moment, so its death is polled with eventually. The spared
      // cases are checked once, right after the call.
      EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(c.pid); })) << c.name;
    } else {
      EXPECT_TRUE(process::is_process_alive(c.pid)) << c.name;
    }
  }
  // Cleanup calls end_detached on all three processes, including the one already ended, and each
  // call is expected to return true.
  for (uint32_t pid : {*stranger, *other_perch, *ours}) EXPECT_TRUE(test::end_detached(pid));
}

}  // namespace
}  // namespace vesk::live::signoff
