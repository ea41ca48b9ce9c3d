// Every reader of a whole JSON document the tool meets (its own files under
// the home, the host's settings and lists, transcript lines, a child's
// output), driven through its own entry point: a planted file of many keys
// costs time that grows with the file (4x the input, about 4x the time),
// and a million levels of nesting is refused or skipped, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "common/types.hpp"
#include "common/veskery.hpp"
#include "hooks/cleanup.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/settings_sync.hpp"
#include "road/transcript_seen.hpp"
#include "hooks/version_changelog.hpp"
#include "live/context_history.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/echo_excerpt.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "road/agent_ids.hpp"
#include "road/handoff.hpp"
#include "road/hook_output.hpp"
#include "road/new_alarm_store.hpp"
#include "road/veskery_perches.hpp"
#include "support/cpu_time.hpp"
#include "support/files.hpp"
#include "support/keep_freed_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr size_t MiB = 1024 * 1024;

// Members of an object, as many as fit in about `bytes`, without the braces.
std::string members(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() + 24 < bytes; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  text.pop_back();
  return text;
}

std::string object_of_keys(size_t bytes) { return "{" + members(bytes - 2) + "}"; }

// A good perch record that also carries many keys it does not know.
std::string record_of_keys(size_t bytes) {
  const std::string head =
      R"({"vesk_id":"p","started":"s","mode":"listen","pid":"BUSY","session_id":"s1","state":"listener",)";
  return head + members(bytes - head.size() - 1) + "}";
}

// The processor time the work took on this thread: the other processes of a
// loaded machine do not count in it, as they would in the time on the clock.
template <class Work>
double seconds(Work work) {
  const double start = test::thread_cpu_seconds();
  work();
  return test::thread_cpu_seconds() - start;
}

std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

enum class Shape { Object, Record, ArrayOfObject };

std::string of_keys(Shape shape, size_t bytes) {
  switch (shape) {
    case Shape::Record: return record_of_keys(bytes);
    case Shape::ArrayOfObject: return "[" + object_of_keys(bytes - 2) + "]";
    default: return object_of_keys(bytes);
  }
}

// A reader through its own entry point; `home` is ZNA_HOME, with the host's
// configuration and environment file inside it.
struct Reader {
  const char* name;
  size_t cap;  // the largest input it reads whole
  Shape shape;
  void (*read)(const std::string& text, const fs::path& home);
};

void write_info(const std::string& text) { test::write_text_file(veskery::info_file("p"), text); }

const Reader READERS[] = {
    {"session_cache", 64 * 1024, Shape::Object,
     [](const std::string& text, const fs::path&) {
       test::write_text_file(veskery::veskery_dir() / ".session-cache", text);
       (void)hook_output::lookup_perch_by_session("s1");
     }},
    {"perch_record", MiB, Shape::Record,
     [](const std::string& text, const fs::path&) {
       write_info(text);
       (void)types::read_info(veskery::info_file("p"));
     }},
    {"perch_record_text", 4 * MiB, Shape::Record,
     [](const std::string& text, const fs::path&) { (void)types::parse_info_json(text); }},
    {"perch_record_patch", MiB, Shape::Record,
     [](const std::string& text, const fs::path&) {
       write_info(text);
       hook_output::patch_session_id("p", "s2");
     }},
    {"perch_record_history", MiB, Shape::Record,
     [](const std::string& text, const fs::path&) {
       write_info(text);
       (void)veskery_perches::perch_has_repo_history("p", "repo");
     }},
    {"perch_records_of_a_session", MiB, Shape::Record,
     [](const std::string& text, const fs::path&) {
       write_info(text);
       cleanup::clean_session("another-session");
     }},
    {"settings", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path& home) {
       test::write_text_file(home / "claude" / "settings.json", text);
       testing::internal::CaptureStderr();
       settings_sync::sync_settings_json();
       (void)testing::internal::GetCapturedStderr();
     }},
    {"version_sentinel", 64 * 1024, Shape::Object,
     [](const std::string& text, const fs::path&) {
       test::write_text_file(veskery::last_seen_version_path(), text);
       (void)version_changelog::read_sentinel();
     }},
    {"alarm_store", 4 * MiB, Shape::ArrayOfObject,
     [](const std::string& text, const fs::path&) {
       test::write_text_file(veskery::pulse_file("p"), text);
       (void)new_alarm_store::load_with_mtime(veskery::pulse_file("p"));
     }},
    {"wrapper_state", 64 * 1024, Shape::Object,
     [](const std::string& text, const fs::path&) {
       test::write_text_file(veskery::wrapper_state_file("p-psyche"), text);
       (void)wrapper_state::load_and_delete(veskery::wrapper_state_file("p-psyche"));
     }},
    {"psyche_status", 64 * 1024, Shape::Object,
     [](const std::string& text, const fs::path&) {
       test::write_text_file(veskery::status_file("p"), text);
       (void)live::context_history::read_psyche_status("p");
     }},
    {"transcript_line_handout", transcript_seen::MAX_ROW_BYTES, Shape::Object,
     [](const std::string& text, const fs::path& home) {
       test::write_text_file(home / "transcript.jsonl", text + "\n");
       (void)transcript_seen::look(home / "transcript.jsonl", 0, "k1", transcript_seen::TOOL_EVENT);
     }},
    {"transcript_line_excerpt", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path&) { (void)echo_excerpt::keep_line(text, 0); }},
    {"summary_output", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path&) { (void)echo_commune::briefs_from_output(text); }},
    {"hook_input", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path&) { (void)hook_input::Parsed(text).session_id(); }},
    {"project_agent_ids", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path& home) {
       test::write_text_file(home / "ids.json", text);
       testing::internal::CaptureStderr();
       (void)agent_ids::read_from(home / "ids.json");
       (void)testing::internal::GetCapturedStderr();
     }},
    {"installed_plugins", 4 * MiB, Shape::Object,
     [](const std::string& text, const fs::path&) { (void)handoff::extract_install_path(text); }},
};

void PrintTo(const Reader& reader, std::ostream* os) { *os << reader.name; }

class HomeJsonReader : public ::testing::TestWithParam<Reader> {
 protected:
  void SetUp() override {
    env_.set("CLAUDE_CONFIG_DIR", (home_.path() / "claude").string());
    env_.set("CLAUDE_ENV_FILE", (home_.path() / "env").string());
    test::write_text_file(home_.path() / "env", "export VESK=\"/p/1.1.0/vesk\"\n");
    test::write_text_file(veskery::ready_file("p"), "");
    test::keep_freed_memory();
  }

  void read(const std::string& text) const { GetParam().read(text, home_.path()); }

  test::ScopedHome home_;
  test::ScopedEnv env_;
};

TEST_P(HomeJsonReader, ManyKeysCostTimeThatGrowsWithTheInput) {
  const Reader& reader = GetParam();
  // 1 MB and 4 MB, or a quarter of the reader's cap and the cap itself: past
  // the cap a file is damaged and goes unread.
  const size_t large = std::min(4 * MiB, reader.cap) - 64;
  const std::string small_text = of_keys(reader.shape, large / 4);
  const std::string large_text = of_keys(reader.shape, large);
  // Each side reads about 1 MB a try, so that small inputs are timed over
  // more than a few microseconds; tries alternate between the sides, and the
  // fastest of each counts.
  const int runs = static_cast<int>(std::max<size_t>(1, MiB / large));
  double t_small = 1e9;
  double t_large = 1e9;
  for (int attempt = 0; attempt < 5; ++attempt) {
    t_small = std::min(t_small, seconds([&] {
                         for (int i = 0; i < 4 * runs; ++i) read(small_text);
                       }) / 4);
    t_large = std::min(t_large, seconds([&] {
                         for (int i = 0; i < runs; ++i) read(large_text);
                       }));
  }
  // Linear is 4x (under 4.5x on a quiet machine); a reader that looks keys
  // up one by one is 16x and more. The bound leaves room for a machine whose
  // caches other tests share.
  EXPECT_LT(t_large / t_small, 8.0) << reader.name << ": " << large / 4 << " bytes " << t_small / runs << " s, "
                                    << large << " bytes " << t_large / runs << " s";
}

TEST_P(HomeJsonReader, AMillionLevelsIsRefusedOrSkippedWithoutACrash) {
  read(nested_arrays(1'000'000));
  read(nested_objects(1'000'000));
}

INSTANTIATE_TEST_SUITE_P(Each, HomeJsonReader, ::testing::ValuesIn(READERS),
                         [](const testing::TestParamInfo<Reader>& info) { return std::string(info.param.name); });

// The readers that say what they read refuse a document nested past the cap.
TEST(HomeJsonReaders, AMillionLevelsUnderAKnownKeyIsRefused) {
  const std::string arrays = nested_arrays(1'000'000);
  const std::string objects = nested_objects(1'000'000);
  EXPECT_FALSE(types::parse_info_json(R"({"vesk_id":"p","x":)" + arrays + "}"));
  EXPECT_FALSE(echo_commune::briefs_from_output(R"({"result":"x","x":)" + objects + "}"));
  EXPECT_FALSE(echo_excerpt::keep_line(R"({"type":"user","timestamp":"2030-01-01T00:00:00Z","x":)" + arrays + "}", 0));
  EXPECT_FALSE(live::context_history::parse_psyche_status(
      R"({"generation":1,"session_name":"n","last_started":"t","x":)" + arrays + "}"));
  EXPECT_FALSE(wrapper_state::parse(R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1,"x":)" + arrays + "}"));
}

}  // namespace
}  // namespace vesk
