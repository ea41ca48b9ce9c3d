// A handoff runs another executable in place of this one, so it runs only a
// file that is safe to run: the tests plant every kind of unsafe target.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "road/handoff.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::test::ScopedEnv;
using vesk::test::TempDir;
using vesk::test::write_text_file;

// Each test gets a fresh temporary directory and points the config-directory variable at its
// claude subdirectory, so handoff_available reads only the list and cache planted here.
class HandoffTarget : public ::testing::Test {
 public:
  TempDir dir;
  ScopedEnv config;
  // list and cache are computed from dir at construction, which works only because members
  // initialize in declaration order and dir comes first.
  fs::path list = dir.path() / "claude" / "plugins" / "installed_plugins.json";
  fs::path cache = dir.path() / "cache" / "zna";

  void SetUp() override { config.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string()); }

  // The path is spliced into the JSON text unescaped, so it must contain no quote or backslash.
  void write_list(const std::string& install_path) {
    write_text_file(list, R"({"version":2,"plugins":{"zna@quelt":[{"installPath":")" + install_path +
                              R"(","version":"x"}]}})");
  }

  // An executable at <cache>/<version>/vesk, named by the list.
  fs::path install(const std::string& version) {
    // The executable sits directly in the version directory; a bin/vesk below it is not looked at,
    // as the bin/ case checks.
    const fs::path exe = cache / version / "vesk";
    write_text_file(exe, "#!/bin/sh\nexit 0\n", true);
    write_list((cache / version).string());
    return exe;
  }
};

TEST_F(HandoffTarget, ANewerSafeExecutableIsTheTarget) {
  const fs::path exe = install("99.0.0");
  EXPECT_EQ(vesk::handoff::handoff_available(), exe);
  // The same target must come back when the listed directory ends in a separator.
  write_list((cache / "99.0.0").string() + "/");
  EXPECT_EQ(vesk::handoff::handoff_available(), exe) << "a trailing slash names the same directory";
}

TEST_F(HandoffTarget, UnsafeOrStaleTargetsAreNeverRun) {
  struct Case {
    const char* name;
    std::function<void(HandoffTarget&)> plant;
  };
  // Each plant leaves one flaw in an otherwise usable setup; the modes are set after install, so
  // only one bit differs: 0775 adds group write, 0757 other write, and 0644 drops execute.
  const Case cases[] = {
      {"relative installPath",
       [](HandoffTarget& t) {
         // The file exists at its absolute place, but the list names it by a relative path, and
         // that alone must be refused.
         t.install("99.0.0");
         t.write_list("cache/zna/99.0.0");
       }},
      {"group-writable", [](HandoffTarget& t) { ::chmod(t.install("99.0.0").c_str(), 0775); }},
      {"other-writable", [](HandoffTarget& t) { ::chmod(t.install("99.0.0").c_str(), 0757); }},
      {"mode 777", [](HandoffTarget& t) { ::chmod(t.install("99.0.0").c_str(), 0777); }},
      {"not executable", [](HandoffTarget& t) { ::chmod(t.install("99.0.0").c_str(), 0644); }},
      {"a symbolic link",
       [](HandoffTarget& t) {
         const fs::path real = t.install("98.0.0");
         fs::create_directories(t.cache / "99.0.0");
         // The link points at a real executable, so the link itself is what must be refused.
         fs::create_symlink(real, t.cache / "99.0.0" / "vesk");
         t.write_list((t.cache / "99.0.0").string());
       }},
      {"a directory",
       [](HandoffTarget& t) {
         fs::create_directories(t.cache / "99.0.0" / "vesk");
         t.write_list((t.cache / "99.0.0").string());
       }},
      {"the old bin/ layout",
       [](HandoffTarget& t) {
         write_text_file(t.cache / "99.0.0" / "bin" / "vesk", "#!/bin/sh\n", true);
         t.write_list((t.cache / "99.0.0").string());
       }},
      {"same version as ours", [](HandoffTarget& t) { t.install(VESK_VERSION); }},
      {"older version", [](HandoffTarget& t) { t.install("1.0.0"); }},
      {"not a version directory", [](HandoffTarget& t) { t.install("latest"); }},
      {"version with a suffix", [](HandoffTarget& t) { t.install("99.0.0-rc1"); }},
  };
  for (const auto& c : cases) {
    // Clearing the cache keeps one case's files out of the next; every plant rewrites the list
    // itself.
    fs::remove_all(cache);
    c.plant(*this);
    EXPECT_EQ(vesk::handoff::handoff_available(), std::nullopt) << c.name;
  }
}

TEST_F(HandoffTarget, AHardLinkToTheRunningExecutableIsTheRunningFile) {
  fs::create_directories(cache / "99.0.0");
  const fs::path link = cache / "99.0.0" / "vesk";
  // A hard link is another path to the running binary's own inode; link fails across filesystems,
  // and then the test is skipped.
  if (::link(fs::canonical("/proc/self/exe").c_str(), link.c_str()) != 0) {
    GTEST_SKIP() << "the test binary cannot be hard-linked into the temporary directory";
  }
  write_list((cache / "99.0.0").string());
  // Refused even under a newer version directory, so identity must be judged by file, not by path.
  EXPECT_EQ(vesk::handoff::handoff_available(), std::nullopt);
}

TEST_F(HandoffTarget, AFileOfAnotherUserIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path exe = install("99.0.0");
  // Owned by another user, the file is refused; handed back to root, the effective user here, it
  // is accepted.
  ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
  EXPECT_EQ(vesk::handoff::handoff_available(), std::nullopt);
  ASSERT_EQ(::chown(exe.c_str(), 0, 0), 0);
  EXPECT_EQ(vesk::handoff::handoff_available(), exe) << "root's own file is fine";
}

// The expectations place the built version between 1.10.11, not newer, and 1.10.12, newer; only
// exactly three components count.
TEST(HandoffVersion, OnlyAStrictlyNewerVersionAsTheTrampolineReadsItCounts) {
  EXPECT_TRUE(vesk::handoff::is_newer_version("99.0.0"));
  EXPECT_TRUE(vesk::handoff::is_newer_version("1.10.12"));
  EXPECT_TRUE(vesk::handoff::is_newer_version("1.11.0"));
  // A leading zero and a plus sign are still read as numbers, so this counts as 1.11.0.
  EXPECT_TRUE(vesk::handoff::is_newer_version("01.+11.0"));
  // What the trampoline would never choose is no handoff target either.
  EXPECT_FALSE(vesk::handoff::is_newer_version("1.10.11.1"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("1.10.11.0"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("2"));
  // One more than the largest 32-bit unsigned value: it must be refused rather than wrap to zero.
  EXPECT_FALSE(vesk::handoff::is_newer_version("4294967296.0.0"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("1.10.11"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("1.9.99"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("1.10"));
  EXPECT_FALSE(vesk::handoff::is_newer_version(""));
  EXPECT_FALSE(vesk::handoff::is_newer_version("2..0"));
  EXPECT_FALSE(vesk::handoff::is_newer_version("v2.0.0"));
}

// Our entry comes after 200000 others, so the whole list must be scanned; the ten-second bound
// fails a reader far slower than linear.
TEST_F(HandoffTarget, AHugePluginListIsReadInLinearTime) {
  const fs::path exe = cache / "99.0.0" / "vesk";
  write_text_file(exe, "#!/bin/sh\n", true);
  std::string text = R"({"version":2,"plugins":{)";
  for (int i = 0; i < 200000; ++i) {
    text += "\"p" + std::to_string(i) + "@m\":[{\"installPath\":\"/x\",\"version\":\"1\"}],";
  }
  text += R"("zna@quelt":[{"installPath":")" + (cache / "99.0.0").string() + R"("}]}})";
  write_text_file(list, text);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk::handoff::handoff_available(), exe);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HandoffTarget, AListThatIsNotARegularFileIsNoTarget) {
  install("99.0.0");
  fs::remove(list);
  // Opening a FIFO for reading blocks until a writer appears, so the list's type must be checked
  // before it is opened; the one-second bound catches a block.
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk::handoff::handoff_available(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "no wait on a FIFO";
  fs::remove(list);
  // A link to /dev/zero, whose content never ends, is refused too.
  fs::create_symlink("/dev/zero", list);
  EXPECT_EQ(vesk::handoff::handoff_available(), std::nullopt);
}

}  // namespace
