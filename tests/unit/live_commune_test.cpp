/*
 * Tests commune_result and is_psyche_reachable with a temporary home and a temporary project
 * directory as the working directory. A commune for an id goes to the "<id>-psyche" perch. When
 * the psyche cannot be reached, the message is spooled directly; otherwise it takes the live road.
 * A successful commune writes the last-commune epoch file and the project's
 * .claude/LIVE_AGENT_IDS.json, and the errors tested here write neither.
 */
#include "live/commune.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/veskery.hpp"
#include "road/spool.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/child.hpp"

namespace vesk::live::commune {
namespace {

namespace fs = std::filesystem;

// Members are built in order: home, then project, then the working directory moved into the
// project. They are destroyed in reverse, so the old directory comes back before the project is
// removed. rows() returns an empty list when the spool cannot be read.
class Commune : public ::testing::Test {
 protected:
  Commune() : cwd_(project_.path()) {}
  std::vector<spool::SpoolRow> rows() {
    auto r = spool::peek_all("tosk-psyche", veskery::veskery_dir());
    return r ? *r : std::vector<spool::SpoolRow>{};
  }
  test::ScopedHome home_;
  test::TempDir project_;
  test::ScopedCwd cwd_;
};

TEST_F(Commune, APsycheWithoutReadyIsSpooledForAndBothMarkersMove) {
  test::write_perch(home_.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "s", "live"));
  test::write_perch(home_.path(), "tosk-psyche", "not even json", /*ready=*/false);
  // The body is trimmed at both ends and keeps its inner indentation, so this input ends up as
  // "line one\n  line two".
  const auto outcome = commune_result("tosk", "\n\n  line one\n  line two  \n\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->psyche_id, "tosk-psyche");
  EXPECT_FALSE(outcome->live);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].from_id, "");
  // The spooled body has no sender and is wrapped as "COMMUNE (...): " followed by the trimmed
  // text.
  EXPECT_TRUE(r[0].body.starts_with("COMMUNE (")) << r[0].body;
  EXPECT_TRUE(r[0].body.ends_with("): line one\n  line two"));
  EXPECT_GT(std::stoll(test::read_text_file(veskery::last_commune_epoch_path("tosk"))), 0);
  // The project file is written at version 2, lists the one id, and leaves last_used empty.
  const auto ids = nlohmann::json::parse(test::read_text_file(project_.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["version"], 2);
  ASSERT_EQ(ids["ids"].size(), 1u);
  EXPECT_EQ(ids["ids"][0]["id"], "tosk");
  EXPECT_EQ(ids["last_used"], "");
}

TEST_F(Commune, AReadyPsycheWithATextPidTakesTheLiveRoad) {
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  const auto outcome = commune_result("tosk", "progress");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->live);
  // The live road still ends in the spool when no listener is bound.
  EXPECT_EQ(rows().size(), 1u);  // nobody listens: delivery spooled it itself
}

TEST(Reachable, Table) {
  test::ScopedHome home;
  // The dead case uses the pid that test::reaped_pid returns; the alive case uses this process's
  // own pid.
  const std::string dead = std::to_string(test::reaped_pid());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    const char* info;
    bool ready;
    bool reachable;
  };
  // Without a ready marker the psyche is unreachable even with a live pid. With it, a missing
  // record, a text "BUSY" pid, a live pid, or a dead pid with a live parent_pid all count as
  // reachable.
  const Case cases[] = {
      {nullptr, true, true},
      {"\"BUSY\"", true, true},
      {"ALIVE", true, true},
      {"DEAD", true, false},
      {"DEAD_PARENT_ALIVE", true, true},
      {"ALIVE", false, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = home.path() / "veskery" / "p-psyche";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.ready) test::write_text_file(dir / "ready", "");
    if (c.info != nullptr) {
      const std::string which = c.info;
      // ALIVE maps to this process's pid, "BUSY" stays a quoted JSON string, and both DEAD words
      // map to the dead pid; DEAD_PARENT_ALIVE also adds this process as parent_pid.
      std::string pid = which == "ALIVE" ? alive : which == "\"BUSY\"" ? which : dead;
      std::string extra = which == "DEAD_PARENT_ALIVE" ? ",\"parent_pid\":" + alive : "";
      test::write_text_file(dir / "info.json", test::record_json("p-psyche", pid, "s", "psyche", extra));
    }
    EXPECT_EQ(is_psyche_reachable("p-psyche"), c.reachable) << (c.info ? c.info : "<no info>") << c.ready;
  }
}

TEST_F(Commune, ErrorsWriteNothing) {
  test::write_perch(home_.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  const auto empty = commune_result("tosk", " \t\n ");
  ASSERT_FALSE(empty);
  // A body of nothing but white space is refused even though the psyche perch exists.
  EXPECT_EQ(empty.error().message, "empty commune body");
  const auto none = commune_result("nobody", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "NO_PERCH:nobody-psyche has no perch (start a live session first)");
  // Neither failure creates the project's .claude directory or the epoch file.
  EXPECT_FALSE(fs::exists(project_.path() / ".claude"));
  EXPECT_FALSE(fs::exists(veskery::last_commune_epoch_path("tosk")));
}

}  // namespace
}  // namespace vesk::live::commune
