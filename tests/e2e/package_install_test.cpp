// scripts/package lays out plugin version directories that the agent CLI's
// cache holds; a session started from the older of two installed versions is
// switched to the newer one, and its settings follow.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "e2e/hook_fixture.hpp"
#include "hooks/version_changelog.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

// The repository root, two levels above the test helpers directory; the package script, the
// plugin's hooks.json and CHANGELOG.md are all read from under it.
const fs::path kRepo = fs::path(VESK_TEST_HELPERS_DIR).parent_path().parent_path();

class PackageInstall : public test::HookTest {
 protected:
  // The plugin's place in the agent CLI's cache under the host's config directory; each packaged
  // version becomes one directory beneath it, named by its version.
  fs::path plugin_dir() const { return host().config_dir() / "plugins" / "cache" / "quelt" / "zna"; }
  fs::path package(const std::vector<std::string>& extra, const fs::path& exe = VESK_BINARY) const {
    std::vector<std::string> args = {plugin_dir().string(), "--exe", exe.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = test::run((kRepo / "scripts" / "package").string(), args, env());
    EXPECT_EQ(r.code, 0) << r.err;
    // The script prints the new version directory's path on its first line; when no newline comes,
    // find returns npos and substr takes the whole output.
    return fs::path(r.out.substr(0, r.out.find('\n')));
  }
  // Version 1.10.10 of the plugin: a build that differs from the newer by a
  // few trailing bytes, which an ELF executable ignores.
  fs::path package_older() const {
    const fs::path older_build = project() / "older-vesk";
    fs::copy_file(VESK_BINARY, older_build);
    { std::ofstream(older_build, std::ios::app) << "older build"; }
    // Execute permission is added so the copy, with its appended bytes, can run as the plugin's
    // executable.
    fs::permissions(older_build, fs::perms::owner_exec, fs::perm_options::add);
    return package({"--version", "1.10.10"}, older_build);
  }
  // Returns 0 when stat fails, so a missing file compares as inode 0 rather than aborting the
  // test.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// Packs 1.10.10 first and then this build's version, so two version directories exist when the
// older executable starts a session.
TEST_F(PackageInstall, OlderVersionTrampolinesToTheNewer) {
  const fs::path older = package_older();
  const fs::path newer = package({});
  ASSERT_EQ(older, plugin_dir() / "1.10.10");
  ASSERT_EQ(newer, plugin_dir() / VESK_VERSION);
  for (const char* f : {"vesk", "hooks/hooks.json", ".claude-plugin/plugin.json", "CHANGELOG.md"}) {
    EXPECT_TRUE(fs::is_regular_file(newer / f)) << f;
  }
  EXPECT_EQ(test::read_text_file(newer / "hooks" / "hooks.json"), test::read_text_file(kRepo / "plugin/hooks/hooks.json"));
  // A half-staged directory never remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugin_dir()), fs::directory_iterator()), 2);

  const ino_t before = inode(older / "vesk");
  auto e = env();
  e.set.push_back({"CLAUDE_PLUGIN_ROOT", older.string()});
  // CLAUDE_PLUGIN_ROOT points at the older directory, as for a session that was started from that
  // version.
  const auto r = test::run((older / "vesk").string(), {"plugin-session-start"}, e,
                           test::hook_json::session_start(Common{"s-1"}, "resume"), std::chrono::seconds(20),
                           project());
  EXPECT_EQ(r.code, 0);
  const std::string new_exe = (newer / "vesk").string();
  // Standard error holds exactly two lines, the upgrade notice and then the settings sync; both
  // VESK and LIVE name the newer directory's executable, and LIVE adds " live".
  EXPECT_EQ(r.err, fmt::format("[vesk] version trampoline: upgrading from 1.10.10 to {}\n"
                               "[vesk] synced settings.json env: VESK={} LIVE={} live\n",
                               VESK_VERSION, new_exe, new_exe));
  EXPECT_EQ(test::read_text_file(host().env_file()),
            fmt::format("export VESK=\"{0}\"\nexport LIVE=\"{0} live\"\nexport VESK_SESSION_ID=\"s-1\"\n"
                        "export VESK_TRANSCRIPT_PATH=\"/tmp/s-1.jsonl\"\n",
                        new_exe));
  // The inode taken before the session start differs afterwards, so the older directory's vesk was
  // swapped in by a rename while its contents now match the newer one's.
  EXPECT_NE(inode(older / "vesk"), before) << "replaced by a rename, not rewritten in place";
  EXPECT_EQ(test::read_text_file(older / "vesk"), test::read_text_file(newer / "vesk"));
  EXPECT_EQ(test::read_text_file(host().settings_path()),
            fmt::format("{{\n  \"env\": {{\n    \"VESK\": \"{0}\",\n    \"LIVE\": \"{0} live\"\n  }}\n}}", new_exe));

  // The replaced executable still runs, and the newest version does not move.
  const auto again = test::run((newer / "vesk").string(), {"plugin-session-start"}, env(),
                               test::hook_json::session_start(Common{"s-2"}, "resume"), std::chrono::seconds(20),
                               project());
  // Running the newest executable prints nothing on standard error: with nothing newer installed,
  // no trampoline message appears.
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
}

TEST_F(PackageInstall, TheReminderReadsTheChangelogOfTheVersionItAnnounces) {
  const fs::path older = package_older();
  // Before the newer version is packaged, the older directory's changelog is cut down to one
  // release.
  test::write_text_file(older / "CHANGELOG.md", "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Older\n");
  const fs::path newer = package({});
  const auto releases = version_changelog::parse_changelog(test::read_text_file(newer / "CHANGELOG.md"));
  ASSERT_FALSE(releases.empty());
  // The last seen version is 1.10.10, so the reminder has a newer version to announce.
  test::write_text_file(home() / "last-seen-version.json", R"({"version":"1.10.10"})");
  perch("alpha", "listener", "s-1");

  // The session started from the older directory, where the host goes on
  // running its hooks: the newer executable now stands there.
  auto e = env();
  e.set.push_back({"CLAUDE_PLUGIN_ROOT", older.string()});
  auto r = test::run((older / "vesk").string(), {"plugin-session-start"}, e,
                     test::hook_json::session_start(Common{"s-1"}, "startup"), std::chrono::seconds(20), project());
  ASSERT_EQ(r.code, 0) << r.err;
  // The stop hook (hook-check) is what leaves the reminder as a pending message in the perch's
  // spool; the session start only switches versions.
  r = test::run((older / "vesk").string(), {"hook-check"}, e, test::hook_json::stop(Common{"s-1"}),
                std::chrono::seconds(20), project());
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = pending("alpha");
  ASSERT_EQ(rows.size(), 1u);
  // The reminder counts one step from 1.10.10 to this version, takes its date from the first
  // release parsed out of the newer changelog, and names the changelog under the older directory,
  // the session's plugin root.
  for (const std::string& want : std::vector<std::string>
       {std::string("<old>1.10.10</old>"), fmt::format("<new>{}</new>", VESK_VERSION),
        fmt::format("<new_date>{}</new_date>", releases.front().date), std::string("<step_count>1</step_count>"),
        fmt::format("<changelog_path>{}</changelog_path>", (older / "CHANGELOG.md").string())}) {
    EXPECT_NE(rows[0].body.find(want), std::string::npos) << want << "\n" << rows[0].body;
  }
}

TEST(ReleaseNotes, EveryReleaseHeadingParsesAndThisVersionHasOne) {
  const std::string text = test::read_text_file(kRepo / "CHANGELOG.md");
  const auto entries = version_changelog::parse_changelog(text);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().version, version_changelog::parse_semver_tuple(VESK_VERSION));
  std::size_t headings = 0;
  // Counts level-two headings that follow a newline; a heading on the file's very first line has
  // none before it and is not counted. Searching from pos + 1 moves past the heading just found.
  for (std::size_t pos = text.find("\n## "); pos != std::string::npos; pos = text.find("\n## ", pos + 1)) ++headings;
  EXPECT_EQ(entries.size(), headings) << "a level-two heading the parser does not take";
}

}  // namespace
}  // namespace vesk
