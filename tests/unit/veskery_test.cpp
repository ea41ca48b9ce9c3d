/*
 * Tests the veskery path layout: how the home directory is resolved from environment variables,
 * which helpers create directories (mode 0700) and which only compute paths, the exact file names
 * under the home, atomic file writes, path-text encoding and session ids. Each test builds its own
 * TempDir and ScopedEnv and points ZNA_HOME (or the XDG/HOME chain) at the temp dir before calling
 * the functions under test, because those functions read the environment at call time.
 * Home-creating calls run only inside a temp dir; the user-database test compares paths without
 * creating anything.
 */
#include "common/veskery.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::veskery {
namespace {

// Lists only the immediate entries of dir and sorts the names, so a test can compare a directory
// against an exact vector whatever order iteration yields.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the permission bits, including setuid/setgid/sticky; the stat result is not checked,
// so a missing path reads as 0 from the zero-initialised struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct HomeCase {
  const char* name;
  // A leading '!' marks a value that is passed through as written instead of joined to the temp
  // dir, which is how the relative XDG row is expressed.
  std::optional<std::string> zna_home, xdg, home;  // relative to the temp dir; none: unset
  std::string expected;                             // relative to the temp dir
};

TEST(Home, ResolvesFromTheEnvironmentAndCreatesPrivately) {
  // The rows give the resolution order: a non-empty ZNA_HOME wins, else an absolute XDG_DATA_HOME
  // gives XDG/zna, else HOME gives HOME/.local/share/zna; an empty value behaves like an unset
  // one, and a relative XDG value is skipped.
  const HomeCase cases[] = {
      {"ZNA_HOME set, missing", "z/new", "xdg", "h", "z/new"},
      {"ZNA_HOME empty", "", "xdg", "h", "xdg/zna"},
      {"ZNA_HOME unset, XDG absolute", std::nullopt, "xdg", "h", "xdg/zna"},
      {"XDG relative is ignored", std::nullopt, "!rel/xdg", "h", "h/.local/share/zna"},
      {"XDG empty", std::nullopt, "", "h", "h/.local/share/zna"},
      {"XDG unset", std::nullopt, std::nullopt, "h", "h/.local/share/zna"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    test::ScopedEnv env;
    // Empty stays empty, because joining "" onto the temp dir would yield the temp dir with a
    // trailing separator rather than an empty value; '!' drops the marker and keeps the rest
    // relative; everything else becomes absolute under tmp.
    const auto under = [&](const std::string& v) {
      if (v.empty()) return v;
      return v[0] == '!' ? v.substr(1) : (tmp.path() / v).native();
    };
    const auto apply = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, under(*v));
      } else {
        env.unset(name);
      }
    };
    // All three variables are set or unset on every iteration, so no row depends on what an
    // earlier row left in the environment.
    apply("ZNA_HOME", c.zna_home);
    apply("XDG_DATA_HOME", c.xdg);
    apply("HOME", c.home);
    const fs::path expected = tmp.path() / c.expected;
    // zna_home() both returns the path and creates it; the next two checks confirm the directory
    // exists with mode 0700.
    EXPECT_EQ(zna_home(), expected) << c.name;
    EXPECT_TRUE(fs::is_directory(expected)) << c.name;
    EXPECT_EQ(mode_of(expected), 0700u) << c.name;
    // In every row the parent did not exist in the fresh temp dir (z, xdg, h/.local/share), so
    // this checks that intermediate directories are made 0700 as well, not only the last one.
    EXPECT_EQ(mode_of(expected.parent_path()), 0700u) << c.name;  // new parents too
  }
}

TEST(Home, FallsBackToTheUserDatabaseWithoutHome) {
  test::ScopedEnv env;
  env.unset("ZNA_HOME").unset("XDG_DATA_HOME").unset("HOME");
  // getpwuid returns null when the uid has no entry, so the test asserts rather than dereferencing
  // it.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Only the path: creating it would touch the real home.
  EXPECT_EQ(platform_default(), fs::path(pw->pw_dir) / ".local" / "share" / "zna");
  EXPECT_EQ(user_home_dir(), fs::path(pw->pw_dir));
}

TEST(Home, CreationFailureStopsWithItsMessage) {
  test::TempDir tmp;
  test::ScopedEnv env;
  std::ofstream(tmp.path() / "file") << "x";
  env.set("ZNA_HOME", (tmp.path() / "file" / "home").native());
  try {
    // Creating tmp/file/home fails because "file" is a regular file; the Fatal message is the
    // fixed prefix followed by the system's text for that error.
    zna_home();
    ADD_FAILURE() << "no stop";
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "Failed to create ZNA_HOME directory: Not a directory");
  }
  env.set("ZNA_HOME", tmp.path().native());
  std::ofstream(tmp.path() / "pulses") << "x";  // a file where the directory belongs
  // pulse_dir returns its path without throwing although a regular file occupies it, whereas
  // psyche_dir must create psyches/tracked beneath the "psyches" file and therefore throws.
  EXPECT_EQ(pulse_dir(), tmp.path() / "pulses");
  std::ofstream(tmp.path() / "psyches") << "x";
  EXPECT_THROW(psyche_dir(), Fatal);
}

TEST(Layout, DirectoryFunctionsCreateAndPathFunctionsDoNot) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ZNA_HOME", tmp.path().native());
  const fs::path h = tmp.path();
  EXPECT_EQ(perch_dir("tosk"), h / "veskery" / "tosk");
  EXPECT_EQ(info_file("tosk"), h / "veskery" / "tosk" / "info.json");
  EXPECT_EQ(ready_file("tosk"), h / "veskery" / "tosk" / "ready");
  EXPECT_EQ(last_commune_epoch_path("tosk"), h / "veskery" / "tosk" / ".last-commune-epoch");
  EXPECT_EQ(last_seen_version_path(), h / "last-seen-version.json");
  // After the path calls the home holds exactly "veskery": it is created along the way, while
  // neither the perch nor last-seen-version.json is.
  EXPECT_EQ(listing(h), std::vector<std::string>{"veskery"});
  EXPECT_TRUE(listing(h / "veskery").empty());  // perch_dir never creates the perch

  // All the directory helpers run while the array is built, before any check; psyche_dir creates
  // two levels, psyches and tracked.
  const std::pair<fs::path, fs::path> dirs[] = {
      {veskery_dir(), h / "veskery"},
      {psyche_dir(), h / "psyches" / "tracked"},
      {pulse_dir(), h / "pulses"},
      {status_dir(), h / "status"},
      {bin_dir(), h / "bin"},
  };
  for (const auto& [got, want] : dirs) {
    EXPECT_EQ(got, want);
    EXPECT_TRUE(fs::is_directory(want)) << want;
  }
  // The epoch is formatted as a plain integer, so a negative value keeps its minus sign and
  // produces a double dash; no file is created.
  EXPECT_EQ(echo_input_path(1713600000), h / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
  EXPECT_EQ(echo_input_path(-5).filename(), "echo-input--5.jsonl");
  // Still empty: the creating calls above did not add a perch under veskery either.
  EXPECT_TRUE(listing(h / "veskery").empty());
}

// The home's names as the files on disk carry them: another name here would
// strand every file that an earlier version left.
TEST(Layout, EveryHomeFileHasItsNameAndNoPerchIsCreated) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ZNA_HOME", tmp.path().native());
  const fs::path h = tmp.path();
  const fs::path v = h / "veskery";
  const fs::path perch = v / "tosk";
  const fs::path elsewhere = "/elsewhere/perch";
  // The wrapper pid and lock files sit at the home root with the perch name embedded; the *_in
  // helpers only join a name onto whatever directory they are given, even one that does not exist;
  // the "tosk-psyche" helpers nest under veskery.
  const std::pair<fs::path, fs::path> files[] = {
      {wrapper_pid_file("tosk"), h / ".psyche-wrapper-tosk.pid"},
      {wrapper_start_lock_file("tosk"), h / ".psyche-wrapper-tosk.lock"},
      {registry_file_in(v), v / ".registry"},
      {registry_set_aside_file_in(v, 1713600000), v / ".registry.corrupt-1713600000"},
      {session_cache_file(), v / ".session-cache"},
      {perch_dir_in(v, "tosk"), perch},
      {info_file_in(elsewhere), elsewhere / "info.json"},
      {ready_file_in(elsewhere), elsewhere / "ready"},
      {spool_file_in(elsewhere), elsewhere / "spool.db"},
      {has_messages_file_in(elsewhere), elsewhere / ".has-messages"},
      {drain_lock_file_in(elsewhere), elsewhere / ".drain-lock"},
      {hooks_read_file_in(elsewhere), elsewhere / ".hooks-read"},
      {poison_file_in(elsewhere), elsewhere / "poison"},
      {idle_ready_file_in(elsewhere), elsewhere / ".idle-ready"},
      {inbox_dir_in(elsewhere), elsewhere / "inbox"},
      {wrapper_state_file("tosk-psyche"), v / "tosk-psyche" / "wrapper-state.json"},
      {wrapper_log_file("tosk-psyche"), v / "tosk-psyche" / "wrapper.log"},
      {more_done_file("tosk-psyche"), v / "tosk-psyche" / ".more-done"},
      {context_file("tosk"), h / "psyches" / "tracked" / "tosk.md"},
      {memory_file("tosk"), h / "psyches" / "tracked" / "tosk-memformat.xml"},
      {psyche_log_file("tosk"), h / "psyches" / "tracked" / "tosk.log"},
      {pulse_file("tosk"), h / "pulses" / "tosk.json"},
      {pulse_lock_file(h / "pulses" / "tosk.json"), h / "pulses" / "tosk.json.lock"},
      {status_file("tosk"), h / "status" / "tosk.json"},
      {psmux_executable(), h / "bin" / "psmux"},
  };
  for (const auto& [got, want] : files) EXPECT_EQ(got, want);
  EXPECT_EQ(INBOX_MESSAGE_EXTENSION, ".msg");
  // This holds even for wrapper_state_file and its neighbours, which name a perch "tosk-psyche"
  // under veskery without creating it.
  EXPECT_TRUE(listing(v).empty());  // none of them makes a perch
}

// The config-dir variable counts only when it is non-empty; both empty and unset fall back to the
// dot-directory under HOME, and project_claude_dir just appends to the given root.
TEST(Layout, ClaudeProjectsRoot) {
  test::ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", "/cfg/claude").set("HOME", "/home/me");
  EXPECT_EQ(claude_projects_root(), fs::path("/cfg/claude/projects"));
  env.set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(claude_projects_root(), fs::path("/home/me/.claude/projects"));
  env.unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(claude_projects_root(), fs::path("/home/me/.claude/projects"));
  EXPECT_EQ(claude_plugins_dir(), fs::path("/home/me/.claude/plugins"));
  EXPECT_EQ(project_claude_dir("/work/repo"), fs::path("/work/repo/.claude"));
}

// The empty write comes last, so replacing content with zero bytes is covered too; after every
// write the directory holds only "cursor", so no temporary file is left behind.
TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const fs::path cursor = tmp.path() / "cursor";
  for (const char* text : {"123", "456", ""}) {
    ASSERT_TRUE(atomic_write_string(cursor, text).ok());
    auto back = read_file(cursor);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cursor"});
  }
}

// A missing parent is reported as an error instead of being created, and nothing appears in tmp;
// read_file reports an absent file as ErrorKind::NotFound.
TEST(AtomicWrite, MissingDirectoryIsAnErrorAndCreatesNothing) {
  test::TempDir tmp;
  const auto st = atomic_write_string(tmp.path() / "missing" / "cursor", "1");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(listing(tmp.path()).empty());
  auto missing = read_file(tmp.path() / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(PathText, EncodeProjectPathAndForwardSlash) {
  // Each ASCII character that is not a letter or digit becomes one '-'; a non-ASCII character
  // becomes one '-' per UTF-16 code unit, and an invalid byte becomes a single '-'.
  const std::pair<std::string, std::string> encoded[] = {
      {R"(C:\Users\me\.claude\my_tool)", "C--Users-me--claude-my-tool"},
      {"/home/user/.claude/my_tool", "-home-user--claude-my-tool"},
      {"/tmp/caf\xC3\xA9 x", "-tmp-caf--x"},
      {"/tmp/\xF0\x9F\x98\x80", "-tmp---"},  // an emoji is two UTF-16 code units
      {"/tmp/hcx/p\xF0\x9F\x98\x80\xC3\xA9 x", "-tmp-hcx-p----x"},  // as the host named it
      {"/a\xFF" "b", "-a-b"},
  };
  for (const auto& [path, want] : encoded) EXPECT_EQ(encode_project_path(path), want) << path;
  // Over 200 characters: the first 200, '-', and the base-36 absolute value
  // of the path's 32-bit Java-style hash ("hello" hashes to 99162322, which
  // is "1n1e4y"), worked out by hand for a positive and a negative hash.
  const std::pair<std::string, std::string> long_paths[] = {
      {"/tmp/" + std::string(251, 'a'), "-tmp-" + std::string(195, 'a') + "-ejrnay"},
      {"/tmp/p\xF0\x9F\x98\x80" + std::string(220, 'x'), "-tmp-p--" + std::string(192, 'x') + "-xqo56c"},
      {"/tmp/" + std::string(195, 'b'), "-tmp-" + std::string(195, 'b')},  // exactly 200
  };
  // Length is counted in the encoded units: "/tmp/" plus 251 'a' is 256, so the first 200 ("-tmp-"
  // plus 195 'a') are kept before the suffix; in the second row "/tmp/p" (6) plus the emoji (2)
  // plus 192 'x' makes 200; a path of exactly 200 gets no suffix.
  for (const auto& [path, want] : long_paths) EXPECT_EQ(encode_project_path(path), want) << path;

  const std::pair<std::string, std::string> slashed[] = {
      {"/home/user/.claude/tosk.md", "/home/user/.claude/tosk.md"},
      {R"(\\?\C:\Users\me\.claude\tosk-commune.md)", "C:/Users/me/.claude/tosk-commune.md"},
      {R"(\\server\share\x)", "//server/share/x"},
      {"/tmp/a\xFF", "/tmp/a\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : slashed) EXPECT_EQ(to_forward_slash(path), want) << path;
}

TEST(PathText, PlainComponents) {
  // A plain component is a single non-empty name: "." and ".." are rejected but "..." is accepted,
  // and any separator, drive colon or embedded NUL disqualifies it.
  for (const char* ok : {"tosk", "tosk-psyche", "a.b", "..."}) EXPECT_TRUE(is_plain_component(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b", "c:d"}) EXPECT_FALSE(is_plain_component(bad)) << bad;
  // The explicit length keeps the NUL inside the string instead of ending a C string at "a".
  EXPECT_FALSE(is_plain_component(std::string("a\0b", 3)));
}

TEST(SessionId, NanosecondsThenPid) {
  const std::string id = generate_session_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"((\d+)-(\d+))"))) << id;
  EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
  // Over 18 digits means a nanosecond count; a count of seconds or milliseconds would be far
  // shorter.
  EXPECT_GT(m[1].str().size(), 18u);  // nanoseconds, not seconds
  EXPECT_GT(now_epoch_secs(), 1700000000);
}

}  // namespace
}  // namespace vesk::veskery
