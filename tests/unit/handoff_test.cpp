/*
 * Unit tests for the pieces behind handoff_available. extract_install_path gets raw list text and
 * must find only the first installPath of zna@quelt under the top-level plugins key, in linear
 * time. is_same_file is checked on paths and the files they resolve to. handoff_available and
 * HandoffWatch run against a list and cache planted in a temporary config directory.
 * spawn_and_wait_inherit_stdio runs a shell script that records its arguments and environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/veskery.hpp"
#include "road/handoff.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::test::ScopedEnv;
using vesk::test::TempDir;
using vesk::test::write_text_file;

// Only plugins, then zna@quelt, then the first element, then its installPath string is followed;
// any other shape gives nothing, and a repeated key counts by its last value.
TEST(ExtractInstallPath, FollowsPluginsKeyFirstEntry) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // A first entry that is not an object gives nothing even when the second has a path, so later
  // entries are never tried.
  const Case cases[] = {
      {"typical", R"({"version":2,"plugins":{"zna@quelt":[{"installPath":"/path/to/zna","version":"1.8.5"}]}})",
       "/path/to/zna"},
      {"first entry only", R"({"plugins":{"zna@quelt":[{"installPath":"/a"},{"installPath":"/b"}]}})", "/a"},
      {"empty array", R"({"plugins":{"zna@quelt":[]}})", std::nullopt},
      {"other plugin only", R"({"plugins":{"other@quelt":[{"installPath":"/x"}]}})", std::nullopt},
      {"plugins not an object", R"({"plugins":"not an object"})", std::nullopt},
      {"no installPath", R"({"plugins":{"zna@quelt":[{"version":"1"}]}})", std::nullopt},
      {"installPath not a string", R"({"plugins":{"zna@quelt":[{"installPath":7}]}})", std::nullopt},
      {"entries not an array", R"({"plugins":{"zna@quelt":{"installPath":"/x"}}})", std::nullopt},
      {"top level array", R"([1,2])", std::nullopt},
      {"not json", R"({"plugins":)", std::nullopt},
      {"first entry not an object", R"({"plugins":{"zna@quelt":[7,{"installPath":"/b"}]}})", std::nullopt},
      {"deeper keys of that name", R"({"x":{"plugins":{"zna@quelt":[{"installPath":"/no"}]}},"plugins":{"o":{"zna@quelt":[{"installPath":"/no"}]},"zna@quelt":[{"k":{"installPath":"/no"},"installPath":"/yes"}]}})",
       "/yes"},
      {"a key given twice counts as its last value", R"({"plugins":{"zna@quelt":[{"installPath":"/a"}]},"plugins":{}})",
       std::nullopt},
      {"installPath given twice", R"({"plugins":{"zna@quelt":[{"installPath":"/a","installPath":"/b"}]}})", "/b"},
      {"our key given twice", R"({"plugins":{"zna@quelt":[{"installPath":"/a"}],"zna@quelt":[{"installPath":"/c"}]}})",
       "/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::handoff::extract_install_path(c.text), c.want) << c.name;
  }
}

TEST(ExtractInstallPath, AHostileListCostsLinearTime) {
  // Every shape that made the old reader slow: keys inside our own entry,
  // deep nesting, and many other plugins.
  std::string keys = R"({"plugins":{"zna@quelt":[{)";
  for (int i = 0; i < 200000; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  keys += R"("installPath":"/ok"}]}})";
  // 2^20 nested brackets make plugins an array, so the result is nothing, and it must arrive
  // within the same time bound.
  const std::string deep = R"({"plugins":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  std::string many = R"({"plugins":{)";
  for (int i = 0; i < 200000; ++i) many += "\"p" + std::to_string(i) + "\":[{\"installPath\":\"/x\"}],";
  many += R"("zna@quelt":[{"installPath":"/ok"}]}})";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk::handoff::extract_install_path(keys), "/ok");
  EXPECT_EQ(vesk::handoff::extract_install_path(deep), std::nullopt);
  EXPECT_EQ(vesk::handoff::extract_install_path(many), "/ok");
  // Linear, a second or less; the old reader took hours.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Equal paths match even when nothing is there, two missing paths do not, and a dot component or a
// symbolic link resolves to the same file; equal contents do not make two files the same.
TEST(IsSameFile, PathsAndCanonicalFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "bin" / "vesk";
  write_text_file(file, "x");
  const fs::path missing = dir.path() / "nothing-here";
  EXPECT_TRUE(vesk::handoff::is_same_file(missing, missing)) << "equal paths, even when absent";
  EXPECT_FALSE(vesk::handoff::is_same_file(missing, dir.path() / "also-missing"));
  EXPECT_TRUE(vesk::handoff::is_same_file(file, dir.path() / "bin" / "." / "vesk"));
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_TRUE(vesk::handoff::is_same_file(dir.path() / "link", file));
  write_text_file(dir.path() / "other", "x");
  EXPECT_FALSE(vesk::handoff::is_same_file(file, dir.path() / "other"));
}

class HandoffAvailable : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config;
  fs::path list = dir.path() / "claude" / "plugins" / "installed_plugins.json";
  fs::path install = dir.path() / "cache" / "zna" / "9.9.9";
  fs::path exe = install / "vesk";

  void SetUp() override { config.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string()); }

  // Built with the JSON library, so the path is escaped, unlike the string splice in the target
  // tests.
  void write_list(const fs::path& install_path) {
    json j = {{"version", 2},
              {"plugins", {{"zna@quelt", json::array({{{"installPath", install_path.string()}}})}}}};
    write_text_file(list, j.dump());
  }
};

// The steps add one requirement at a time: a list, a file at installPath/vesk, then its execute
// bit; 9.9.9 counts as newer than the built version.
TEST_F(HandoffAvailable, NamesAnInstalledExecutableOtherThanThisOne) {
  EXPECT_FALSE(vesk::handoff::handoff_available()) << "no list";
  write_list(install);
  EXPECT_FALSE(vesk::handoff::handoff_available()) << "no executable there";
  write_text_file(exe, "#!/bin/sh\n", false);
  EXPECT_FALSE(vesk::handoff::handoff_available()) << "not executable";
  write_text_file(exe, "#!/bin/sh\n", true);
  EXPECT_EQ(vesk::handoff::handoff_available(), exe);

  // The running executable is never a handoff target.
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path self_install = dir.path() / "self-install" / "99.0.0";
  fs::create_directories(self_install);
  fs::create_symlink(self, self_install / "vesk");
  write_list(self_install);
  EXPECT_FALSE(vesk::handoff::handoff_available());

  // A list that fails to parse gives nothing, although the executable is still in place.
  write_text_file(list, "{not json");
  EXPECT_FALSE(vesk::handoff::handoff_available());
}

TEST_F(HandoffAvailable, WatchRereadsTheListOnlyWhenItChanges) {
  vesk::handoff::HandoffWatch watch;
  EXPECT_FALSE(watch.check());
  write_text_file(exe, "#!/bin/sh\n", true);
  write_list(install);
  EXPECT_EQ(watch.check(), exe);
  // The executable disappearing is seen without a change of the list.
  fs::remove(exe);
  EXPECT_FALSE(watch.check());
  write_text_file(exe, "#!/bin/sh\n", true);
  EXPECT_EQ(watch.check(), exe);
  // A rewritten list pointing elsewhere is picked up.
  fs::path other = dir.path() / "elsewhere-longer-name" / "9.9.9";
  write_list(other);
  EXPECT_FALSE(watch.check());
  fs::remove(list);
  EXPECT_FALSE(watch.check());
}

TEST(SpawnAndWaitInheritStdio, PassesArgsAndOverridesAndReportsTheExitCode) {
  TempDir dir;
  const fs::path out = dir.path() / "out.txt";
  const fs::path script = dir.path() / "child.sh";
  // The script writes its arguments, then KEEP, REPLACED and ADDED, each separated by a bar, to
  // the file named by OUT, and exits with 7.
  write_text_file(script,
                  "#!/bin/sh\n"
                  "printf '%s|' \"$@\" > \"$OUT\"\n"
                  "printf '%s|%s|%s' \"$KEEP\" \"$REPLACED\" \"$ADDED\" >> \"$OUT\"\n"
                  "exit 7\n",
                  true);
  // KEEP and REPLACED are set in this process's environment; the child must inherit KEEP and see
  // REPLACED overridden.
  ScopedEnv keep;
  keep.set("KEEP", "kept");
  ScopedEnv replaced;
  replaced.set("REPLACED", "old");
  // argv[0] is given as the script path and "$@" skips it, so the file starts with the three
  // words; the overrides supply OUT, replace REPLACED and add ADDED.
  auto code = vesk::handoff::spawn_and_wait_inherit_stdio(
      script, {script.string(), "poll", "tosk", "listen"},
      {{"OUT", out.string()}, {"REPLACED", "new"}, {"ADDED", "yes"}});
  ASSERT_TRUE(code.ok()) << code.error().message;
  // The child's exit status comes back as the value, not as an error.
  EXPECT_EQ(*code, 7);
  auto text = vesk::veskery::read_file(out);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "poll|tosk|listen|kept|new|yes");

  // A missing executable gives an error result rather than an exit code.
  auto missing = vesk::handoff::spawn_and_wait_inherit_stdio(dir.path() / "none", {}, {});
  EXPECT_FALSE(missing.ok());
}

}  // namespace
