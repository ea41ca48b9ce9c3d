// The Spine and Touch as the real executable starts them: detached, each
// with its perch, under the tool's own name, ending with their `ready`.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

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
  // Returns nullopt when info.json cannot be read or its pid gives no number.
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
  // stoul stops at the first non-digit, so whatever follows the pid in the output is ignored.
  const uint32_t spine = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("pid ") + 4)));

  std::optional<uint32_t> touch;
  // Waits until the Spine's perch records the same pid that was printed, the Touch has recorded a
  // pid, and the Touch has written its ready file.
  EXPECT_TRUE(test::eventually([&] {
    touch = recorded_pid(veskery / "sx-touch");
    return recorded_pid(veskery / "sx-spine") == spine && touch && fs::exists(veskery / "sx-touch" / "ready");
  }));
  // /proc/<pid>/comm holds the process name followed by a newline.
  EXPECT_EQ(test::read_text_file("/proc/" + std::to_string(spine) + "/comm"), "vesk\n");
  EXPECT_EQ(types::read_info(veskery / "sx-spine" / "info.json")->state, types::PerchState::Spine);
  EXPECT_EQ(types::read_info(veskery / "sx-touch" / "info.json")->state, types::PerchState::Touch);

  r = test::run_vesk({"live", "boot-spine", "sx"}, env);
  EXPECT_EQ(r.out, "SPINE_RUNNING:sx-spine (pid " + std::to_string(spine) + "; nothing started)\n");

  // A report for a Psyche whose wrapper is gone reaches its Self.
  test::write_perch(home.path(), "tosk", test::record_json("tosk", "\"BUSY\"", "s", "live"));
  test::write_perch(home.path(), "tosk-psyche", test::record_json("tosk-psyche", "\"BUSY\"", "s", "psyche"));
  // The report is sent to sx-spine as if from sx-touch; the Spine must then pass it to tosk, the
  // live Self whose Psyche is named, as exactly one spooled row from sx-spine.
  r = test::run_vesk({"send", "sx-spine", "sx-touch"}, env, "PSYCHE_DEAD: tosk-psyche\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(test::eventually([&] {
    auto rows = spool::peek_all("tosk", veskery);
    return rows && rows->size() == 1 && (*rows)[0].from_id == "sx-spine" &&
           (*rows)[0].body.starts_with("PSYCHE_DEAD: tosk-psyche");
  }));

  // Removing the Spine's ready file must end the Spine, and the Touch with it, within 5 seconds
  // each.
  fs::remove(veskery / "sx-spine" / "ready");
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(spine); }, 5s));
  if (touch) EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*touch); }, 5s));
  // Both are handed to end_detached whatever the checks above found.
  test::end_detached(spine);
  if (touch) test::end_detached(*touch);
}

// The processes running as `<command> <first> <second>` (read from /proc to
// count them; each is ended by its recorded pid).
size_t count_running(const std::string& command, const std::string& first, const std::string& second) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only /proc entries with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is looked at: its file then reads as nothing.
    std::string cmdline;
    // A process that has already ended cannot be opened, and its cmdline stays empty, so it is not
    // counted.
    if (const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    // cmdline separates arguments with NUL bytes, and the leading NUL makes the command a whole
    // argument after argv[0]; for example "vesk\0_touch-wrapper\0a-spine\0a-touch\0" matches.
    const std::string wanted = std::string(1, '\0') + command + '\0' + first + '\0' + second + '\0';
    // A process is counted only if its command line matches and it is still alive.
    if (cmdline.find(wanted) != std::string::npos && process::is_process_alive(std::stoul(name))) ++n;
  }
  return n;
}

TEST(LiveSpine, ConcurrentBootsStartOneSpineAndOneTouch) {
  test::TempDir home;
  const auto env = test::home_env(home.path());
  const fs::path veskery = home.path() / "veskery";
  // count_running scans every process on the machine, so the test's own pid in the id keeps
  // wrappers from other test runs out of the count.
  const std::string id = "conc" + std::to_string(::getpid());
  const std::string spine_id = id + "-spine";
  const std::string touch_id = id + "-touch";
  std::vector<std::unique_ptr<test::Child>> boots;
  // Six boots run at once against one home; exactly one may start the pair, and the other five
  // must report that it is running.
  for (int i = 0; i < 6; ++i) {
    boots.push_back(std::make_unique<test::Child>(VESK_BINARY, std::vector<std::string>{"live", "boot-spine", id}, env));
  }
  int started = 0, running = 0;
  for (auto& boot : boots) {
    const std::string out = boot->read_rest(20s);
    EXPECT_EQ(boot->wait(20s), 0) << out << boot->err();
    // rfind(prefix, 0) == 0 checks that the output starts with the prefix.
    started += out.rfind("SPINE_STARTED:" + spine_id, 0) == 0;
    running += out.rfind("SPINE_RUNNING:" + spine_id + " (pid ", 0) == 0;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(running, 5);

  std::optional<uint32_t> spine, touch;
  ASSERT_TRUE(test::eventually([&] {
    spine = recorded_pid(veskery / spine_id);
    touch = recorded_pid(veskery / touch_id);
    // Waits until both perches record a pid and exactly one Touch wrapper runs for this pair of
    // ids.
    return spine && touch && count_running("_touch-wrapper", spine_id, touch_id) == 1;
  }, 10s));
  EXPECT_EQ(count_running("_spine-wrapper", spine_id, touch_id), 1u);
  // A second Touch that the Spine starts finds the first one running and ends.
  auto extra = test::run_vesk({"_touch-wrapper", spine_id, touch_id}, env);
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.err, "TOUCH: " + touch_id + " already runs; this one ends\n");
  EXPECT_EQ(recorded_pid(veskery / touch_id), touch);

  // Removing the Spine's ready file ends both processes; end_detached follows for each one anyway.
  fs::remove(veskery / spine_id / "ready");
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*spine); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !process::is_process_alive(*touch); }, 5s));
  test::end_detached(*spine);
  test::end_detached(*touch);
}

}  // namespace
}  // namespace vesk
