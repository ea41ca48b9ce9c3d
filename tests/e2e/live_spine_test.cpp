// The Spine and Touch as the real executable starts them: detached, each
// with its perch, under the tool's own name, ending with their `ready`.
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/types.hpp"
#include "road/spool.hpp"
#include "support/fake_wrapper.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<uint32_t> recorded_pid(const fs::path& perch) {
  auto record = types::read_info(perch / "info.json");
  if (!record || !record->pid.number()) return std::nullopt;
  return record->pid.number();
}

TEST(LiveSpine, StartsSpineAndTouchThatReportAndEndWithTheirReady) {
  test::TempDir home;
  const auto env = test::home_env(home.path());
  const fs::path veskery = home.path() / "veskery";
  auto r = test::run_vesk({"live", "boot-spine", "sx"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("SPINE_STARTED:sx-spine (pid ")) << r.out;
  const uint32_t spine = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("pid ") + 4)));

  std::optional<uint32_t> touch;
  EXPECT_TRUE(test::eventually([&] {
    touch = recorded_pid(veskery / "sx-touch");
    return recorded_pid(veskery / "sx-spine") == spine && touch && fs::exists(veskery / "sx-touch" / "ready");
  }));
  EXPECT_EQ(test::read_text_file("/proc/" + std::to_string(spine) + "/comm"), "vesk\n");
  EXPECT_EQ(types::read_info(veskery / "sx-spine" / "info.json")->state, types::PerchState::Spine);
  EXPECT_EQ(types::read_info(veskery / "sx-touch" / "info.json")->state, types::PerchState::Touch);

  r = test::run_vesk({"live", "boot-spine", "sx"}, env);
  EXPECT_EQ(r.out, "SPINE_RUNNING:sx-spine (pid " + std::to_string(spine) + "; nothing started)\n");

  // A report for a Psyche whose wrapper is gone reaches its Self.
  test::write_perch(home.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "s", "live"));
  test::write_perch(home.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  r = test::run_vesk({"send", "sx-spine", "sx-touch"}, env, "PSYCHE_DEAD: tosk-psyche\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(test::eventually([&] {
    auto rows = spool::peek_all("tosk", veskery);
    return rows && rows->size() == 1 && (*rows)[0].from_id == "sx-spine" &&
           (*rows)[0].body.starts_with("PSYCHE_DEAD: tosk-psyche");
  }));

  fs::remove(veskery / "sx-spine" / "ready");
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(spine); }, 5s));
  if (touch) EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*touch); }, 5s));
  test::end_detached(spine);
  if (touch) test::end_detached(*touch);
}

}  // namespace
}  // namespace vesk
