// A perch record that does not read is set aside only when it is damaged: one
// that could not be read for the moment may be sound, and stays.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.hpp"
#include "common/veskery.hpp"
#include "road/setup.hpp"
#include "support/files.hpp"
#include "support/perch_files.hpp"
#include "support/scoped_home.hpp"

namespace vesk::setup {
namespace {

namespace fs = std::filesystem;

enum Outcome { Nothing = 0, SetAside = 1, Refused = 2 };

// set_aside_unreadable_record in a child process, with no descriptor left
// when asked.
Outcome set_aside_in_child(bool no_descriptor_left) {
  const pid_t child = ::fork();
  if (child < 0) return Refused;
  if (child == 0) {
    if (no_descriptor_left) {
      // The lowest free descriptor becomes the limit: the record cannot be opened.
      const int next = ::dup(0);
      ::close(next);
      const rlimit lim{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    }
    const auto aside = set_aside_unreadable_record("inbox");
    ::_exit(!aside ? Refused : *aside ? SetAside : Nothing);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Refused;
  return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(SetAsideUnreadableRecord, MovesOnlyADamagedRecord) {
  const std::string sound = test::record_json("inbox", "\"BUSY\"");
  const struct {
    const char* name;
    std::optional<std::string> record;  // none: no record
    bool no_descriptor_left;
    Outcome outcome;
  } cases[] = {
      {"sound", sound, false, Nothing},
      {"missing", std::nullopt, false, Nothing},
      {"not a record", "{\"vesk_id\":", false, SetAside},
      {"past its cap", std::string(types::RECORD_LIMITS.max_bytes + 1, ' '), false, SetAside},
      {"not UTF-8", "{\"vesk_id\":\"\xFF\"}", false, SetAside},
      {"sound, no descriptor left to read it", sound, true, Refused},
  };
  for (const auto& c : cases) {
    test::ScopedHome home;
    const fs::path info = veskery::info_file("inbox");
    fs::create_directories(info.parent_path());
    if (c.record) test::write_text_file(info, *c.record);
    EXPECT_EQ(set_aside_in_child(c.no_descriptor_left), c.outcome) << c.name;
    EXPECT_EQ(fs::exists(info), c.record && c.outcome != SetAside) << c.name;
    if (c.record && c.outcome != SetAside) EXPECT_EQ(test::read_text_file(info), *c.record) << c.name;
  }
}

}  // namespace
}  // namespace vesk::setup
