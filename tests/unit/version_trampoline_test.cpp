/*
 * Checks the trampoline that, when a newer usable version directory sits beside the running
 * executable's directory, copies that version's executable (with hooks and changelog) over the
 * running one. It also rewrites the session environment file's export lines to the newer path and
 * reports the upgrade on stderr. parse_version orders directory names, newer_version_dir picks the
 * target, rewrite_export_lines edits the file text, and version_trampoline_at joins them. The
 * PluginTree fixture builds version directories, each holding an executable whose text names its
 * version, so a copy can be recognised by its content.
 */
#include "hooks/version_trampoline.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::version_trampoline {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

TEST(ParseVersion, Table) {
  using V = std::optional<version_trampoline::PluginVersion>;
  // parse_version is looser than is_plain_semver: one leading '+' per part and leading zeros are
  // accepted. A doubled sign, a minus, an empty part, a fourth part, a suffix or a value above
  // 4294967295 gives nullopt.
  const std::pair<const char*, V> cases[] = {
      {"1.10.11", V({1, 10, 11})},     {"01.2.3", V({1, 2, 3})},   {"+1.+2.+3", V({1, 2, 3})},
      {"4294967295.0.0", V({4294967295u, 0, 0})},
      {"4294967296.0.0", std::nullopt}, {"1.2", std::nullopt},     {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},     {"1..3", std::nullopt},    {"", std::nullopt},
      {"++1.2.3", std::nullopt},        {"-1.2.3", std::nullopt},  {"latest", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version_trampoline::parse_version(text), want) << text;
  // Versions compare part by part as numbers, so 1.10.0 is above 1.9.99.
  EXPECT_GT(*version_trampoline::parse_version("1.10.0"), *version_trampoline::parse_version("1.9.99"));
}

// A plugin directory of the agent CLI's cache with version directories.
class PluginTree : public testing::Test {
 protected:
  fs::path plugin() const { return root_.path() / "zna"; }
  fs::path version(const std::string& name, bool with_exe = true, const std::string& exe_text = "exe") const {
    const fs::path dir = plugin() / name;
    fs::create_directories(dir);
    if (with_exe) write_text_file(dir / "vesk", exe_text + " " + name, true);
    return dir;
  }
  // Creates a version directory and returns the path of its executable, to stand as the running
  // one.
  fs::path running(const std::string& name) const { return version(name) / "vesk"; }

  test::TempDir root_;
  test::ScopedEnv env_;
};

TEST_F(PluginTree, NewestUsableVersionIsChosen) {
  const auto exe = running("1.10.11");
  version("1.9.99");
  version("1.10.12");
  version("1.11.0");
  // Running 1.10.11 with 1.9.99, 1.10.12 and 1.11.0 beside it, the greatest newer one, 1.11.0, is
  // chosen.
  EXPECT_EQ(version_trampoline::newer_version_dir(exe), plugin() / "1.11.0");

  // None of these displace 1.11.0. Each is skipped because it has no executable, carries an
  // .orphaned_at marker, holds a directory where the executable should be, or has a name that does
  // not parse.
  version("1.13.0", /*with_exe=*/false);  // half installed
  version("1.14.0");
  write_text_file(plugin() / "1.14.0" / ".orphaned_at", "1");
  fs::create_directories(plugin() / "1.15.0" / "vesk");  // not a regular file
  version("1.12");
  version("1.12.0-rc1");
  version("latest");
  EXPECT_EQ(version_trampoline::newer_version_dir(exe), plugin() / "1.11.0");

  // "01.12.0" parses as 1.12.0 and wins. An equal "1.12.0" sorts after it by name and does not
  // replace it.
  version("01.12.0");
  EXPECT_EQ(version_trampoline::newer_version_dir(exe), plugin() / "01.12.0");
  version("1.12.0");  // equal to 01.12.0: the first by name stays chosen
  EXPECT_EQ(version_trampoline::newer_version_dir(exe), plugin() / "01.12.0");
}

TEST_F(PluginTree, NothingOutsideAVersionDirectoryOrWhenNewest) {
  version("2.0.0");
  // nullopt when the running directory's name is not a version, when the running version is
  // already the newest, or when the path has no parent directory.
  EXPECT_EQ(version_trampoline::newer_version_dir(plugin() / "build" / "vesk"), std::nullopt);
  EXPECT_EQ(version_trampoline::newer_version_dir(running("2.0.0")), std::nullopt);
  EXPECT_EQ(version_trampoline::newer_version_dir(fs::path("vesk")), std::nullopt);
}

TEST(RewriteExportLines, Table) {
  // Only the VESK line and the executable part of LIVE change. LIVE keeps its " live" tail, and
  // VESK_SESSION_ID is left alone despite sharing the prefix. CRLF becomes LF and the output
  // always ends in a newline: empty input gives "\n", while "\n\n" stays as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"export VESK=\"/a/1.10.11/vesk\"\nexport LIVE=\"/a/1.10.11/vesk live\"\nexport VESK_SESSION_ID=\"s\"\n"
       "export PATH=\"/bin\"",
       "export VESK=\"/a/1.11.0/vesk\"\nexport LIVE=\"/a/1.11.0/vesk live\"\nexport VESK_SESSION_ID=\"s\"\n"
       "export PATH=\"/bin\"\n"},
      {"export VESK=\"x\"\r\nother\r\n", "export VESK=\"/a/1.11.0/vesk\"\nother\n"},
      {"", "\n"},
      {"\n\n", "\n\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(version_trampoline::rewrite_export_lines(in, "/a/1.11.0/vesk"), want) << in;
}

TEST_F(PluginTree, SwitchesTheSessionAndBackfillsTheOldDirectory) {
  const auto exe = running("1.10.11");
  const auto newer = version("1.11.0");
  write_text_file(newer / "hooks" / "hooks.json", "{\"hooks\":{\"Stop\":[]}}");
  const fs::path env_file = root_.path() / "session.sh";
  write_text_file(env_file, "export VESK=\"" + exe.string() + "\"\nexport LIVE=\"" + exe.string() +
                                " live\"\nexport VESK_SESSION_ID=\"s\"\n");
  ::chmod(env_file.c_str(), 0640);
  env_.set("CLAUDE_ENV_FILE", env_file.string());

  testing::internal::CaptureStderr();
  version_trampoline::version_trampoline_at(exe);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vesk] version trampoline: upgrading from 1.10.11 to 1.11.0\n");

  const std::string new_exe = (newer / "vesk").string();
  EXPECT_EQ(read_text_file(env_file), "export VESK=\"" + new_exe + "\"\nexport LIVE=\"" + new_exe +
                                          " live\"\nexport VESK_SESSION_ID=\"s\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The running executable now holds the newer text, stays executable for its owner, and the newer
  // hooks were copied beside it.
  EXPECT_EQ(read_text_file(exe), "exe 1.11.0");
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(read_text_file(exe.parent_path() / "hooks" / "hooks.json"), "{\"hooks\":{\"Stop\":[]}}");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hooks", "vesk"}));

  // The next start from the old directory finds the files already there.
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  const ino_t backfilled = st.st_ino;
  testing::internal::CaptureStderr();
  version_trampoline::version_trampoline_at(exe);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vesk] version trampoline: upgrading from 1.10.11 to 1.11.0\n");
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // A second run still reports the upgrade, but the inode is unchanged, so an executable that
  // already matches is not replaced again.
  EXPECT_EQ(st.st_ino, backfilled);
}

TEST_F(PluginTree, APathTheShellWouldExpandIsWrittenQuoted) {
  const auto exe = running("1.0.0");
  version("1.1.0");
  fs::rename(plugin(), root_.path() / "z$na \"q\"");
  const fs::path moved = root_.path() / "z$na \"q\"" / "1.0.0" / "vesk";
  const fs::path env_file = root_.path() / "session.sh";
  write_text_file(env_file, "export VESK=\"old\"\n");
  env_.set("CLAUDE_ENV_FILE", env_file.string());
  testing::internal::CaptureStderr();
  version_trampoline::version_trampoline_at(moved);
  testing::internal::GetCapturedStderr();
  const std::string root = root_.path().string();
  // Inside the double quotes, $ and " are escaped with backslashes, so the directory z$na "q" is
  // written as z\$na \"q\" and the shell reads it literally.
  EXPECT_EQ(read_text_file(env_file), "export VESK=\"" + root + "/z\\$na \\\"q\\\"/1.1.0/vesk\"\n");
  EXPECT_EQ(read_text_file(moved), "exe 1.1.0");
}

TEST_F(PluginTree, ANewerCopyAnotherUserCouldChangeIsNeverTaken) {
  const auto exe = running("1.0.0");
  const auto newer = version("1.1.0");
  const fs::path env_file = root_.path() / "session.sh";
  write_text_file(env_file, "export VESK=\"old\"\n");
  env_.set("CLAUDE_ENV_FILE", env_file.string());
  const auto attempt = [&] {
    testing::internal::CaptureStderr();
    version_trampoline::version_trampoline_at(exe);
    return testing::internal::GetCapturedStderr();
  };
  // A newer executable writable by group or others is skipped silently: nothing on stderr, and the
  // running copy and the env file stay unchanged.
  for (const mode_t mode : {0777, 0775, 0757}) {
    ::chmod((newer / "vesk").c_str(), mode);
    EXPECT_EQ(attempt(), "") << std::oct << mode;
    EXPECT_EQ(read_text_file(exe), "exe 1.0.0");
    EXPECT_EQ(read_text_file(env_file), "export VESK=\"old\"\n");
  }
  // A link to a file of the user's own is no copy of the version either.
  ::chmod((newer / "vesk").c_str(), 0755);
  write_text_file(root_.path() / "elsewhere", "exe elsewhere", true);
  fs::remove(newer / "vesk");
  // A symlink in place of the newer executable is skipped even though its target belongs to this
  // user.
  fs::create_symlink(root_.path() / "elsewhere", newer / "vesk");
  EXPECT_EQ(attempt(), "");
  EXPECT_EQ(read_text_file(exe), "exe 1.0.0");
  // Only root can hand a file to another user, so the ownership case runs only as root. A newer
  // executable owned by a different user is also skipped.
  if (::geteuid() == 0) {
    fs::remove(newer / "vesk");
    write_text_file(newer / "vesk", "exe 1.1.0", true);
    ASSERT_EQ(::chown((newer / "vesk").c_str(), 65534, 65534), 0);
    EXPECT_EQ(attempt(), "") << "another user's file";
    EXPECT_EQ(read_text_file(exe), "exe 1.0.0");
  }
}

TEST_F(PluginTree, TheRunningCopyNeverGetsGroupOrOtherWrite) {
  const auto exe = running("1.0.0");
  const auto newer = version("1.1.0");
  write_text_file(newer / "CHANGELOG.md", "## [1.1.0] - 2026-01-02\n");
  ::chmod((newer / "vesk").c_str(), 06755);
  testing::internal::CaptureStderr();
  version_trampoline::version_trampoline_at(exe);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vesk] version trampoline: upgrading from 1.0.0 to 1.1.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_text_file(exe), "exe 1.1.0");
  // The changelog goes with the executable, for the reminder that announces it.
  EXPECT_EQ(read_text_file(exe.parent_path() / "CHANGELOG.md"), "## [1.1.0] - 2026-01-02\n");
}

TEST_F(PluginTree, NoEnvironmentFileStillBackfills) {
  const auto exe = running("1.0.0");
  version("1.1.0");
  // Without the environment-file variable, only the env rewrite is skipped: the executable is
  // still replaced and the upgrade still reported.
  env_.unset("CLAUDE_ENV_FILE");
  testing::internal::CaptureStderr();
  version_trampoline::version_trampoline_at(exe);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vesk] version trampoline: upgrading from 1.0.0 to 1.1.0\n");
  EXPECT_EQ(read_text_file(exe), "exe 1.1.0");
}

}  // namespace
}  // namespace vesk::version_trampoline
