/*
 * Tests mirroring of the VESK and LIVE values from the session environment file into the "env"
 * object of settings.json in the configuration directory. parse_vesk_from_env_file and
 * compute_settings_update are checked as pure functions. sync_settings_json is driven through the
 * CLAUDE_CONFIG_DIR and CLAUDE_ENV_FILE variables the fixture sets, and its messages on standard
 * error are captured. The tests check that it writes only on a difference and keeps other members,
 * their order and the file mode. They also check that it writes through a symlink, never creates
 * the file, and leaves the file untouched when the JSON is bad or the write fails.
 */
#include "hooks/settings_sync.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::settings_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_text_file;
using test::write_text_file;

// Only a line that begins exactly with `export VESK="` and has its closing quote counts, and the
// last such line wins. A trailing CR or a missing final newline is accepted, but a leading space
// is not, and neither is a longer name such as VESK_SESSION_ID.
TEST(ParseVeskFromEnvFile, TakesTheLastCompleteLine) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"export VESK=\"/old/vesk\"\nexport LIVE=\"/old/vesk live\"\nexport VESK=\"/new/vesk\"\n", "/new/vesk"},
      {"export VESK_SESSION_ID=\"abc\"\n", std::nullopt},
      {"export VESK=\"/a/vesk\"\nexport VESK=\"/unterminated\n", "/a/vesk"},
      {"export VESK=\"/a/vesk\"\r\n", "/a/vesk"},
      {" export VESK=\"/a\"\n", std::nullopt},
      {"export VESK=\"\"", ""},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings_sync::parse_vesk_from_env_file(text), want) << text;
}

// An update is returned only when something would change. A non-object env is replaced in place, a
// missing or non-string LIVE is set, and a document that is not an object yields none.
// ordered_json keeps member order, so existing keys stay where they were and new ones are
// appended.
TEST(ComputeSettingsUpdate, Table) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;  // compact dump of the update
  };
  const Case cases[] = {
      {R"({"env":{"VESK":"X","LIVE":"X live"}})", std::nullopt},
      {R"({"permissions":{"allow":[]},"env":{"A":"1","VESK":"old","LIVE":"old live","B":"2"}})",
       R"({"permissions":{"allow":[]},"env":{"A":"1","VESK":"X","LIVE":"X live","B":"2"}})"},
      {R"({"permissions":{}})", R"({"permissions":{},"env":{"VESK":"X","LIVE":"X live"}})"},
      {R"({"env":"oops","z":1})", R"({"env":{"VESK":"X","LIVE":"X live"},"z":1})"},
      {R"({"env":{"VESK":"X"}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
      {R"({"env":{"VESK":"X","LIVE":7}})", R"({"env":{"VESK":"X","LIVE":"X live"}})"},
      {R"(["x"])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = settings_sync::compute_settings_update(ordered_json::parse(c.doc), "X", "X live");
    EXPECT_EQ(got ? std::optional<std::string>(got->dump()) : std::nullopt, c.want) << c.doc;
  }
}

// A configuration directory with a settings file and an environment file that
// names the executable.
class SettingsSync : public testing::Test {
 protected:
  // The fixture writes the environment file and makes the config directory, but no settings.json;
  // each test makes its own.
  SettingsSync() {
    env_.set("CLAUDE_CONFIG_DIR", config().string());
    env_.set("CLAUDE_ENV_FILE", env_file().string());
    write_text_file(env_file(), "export VESK=\"/p/1.1.0/vesk\"\nexport LIVE=\"/p/1.1.0/vesk live\"\n");
    fs::create_directories(config());
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path settings() const { return config() / "settings.json"; }
  fs::path env_file() const { return dir_.path() / "session.sh"; }
  // Returns exactly what one sync call wrote to standard error.
  std::string sync() {
    testing::internal::CaptureStderr();
    settings_sync::sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
  // Returns 0 when stat fails, so a missing file never matches an expected mode.
  mode_t mode_of(const fs::path& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

constexpr const char* kSynced = "[vesk] synced settings.json env: VESK=/p/1.1.0/vesk LIVE=/p/1.1.0/vesk live\n";

// The output is indented by two spaces, and members that look like credentials are kept. VESK is
// updated where it stands, LIVE is appended, and the 0640 mode survives the rewrite.
TEST_F(SettingsSync, WritesPrettyJsonKeepingOtherMembersAndMode) {
  write_text_file(settings(),
                  R"({"apiKeyHelper":"secret-helper","env":{"TOKEN":"s3cr3t","VESK":"/p/1.0.0/vesk"},"n":1.5,"u":"é"})");
  ::chmod(settings().c_str(), 0640);
  EXPECT_EQ(sync(), kSynced);
  EXPECT_EQ(read_text_file(settings()),
            "{\n"
            "  \"apiKeyHelper\": \"secret-helper\",\n"
            "  \"env\": {\n"
            "    \"TOKEN\": \"s3cr3t\",\n"
            "    \"VESK\": \"/p/1.1.0/vesk\",\n"
            "    \"LIVE\": \"/p/1.1.0/vesk live\"\n"
            "  },\n"
            "  \"n\": 1.5,\n"
            "  \"u\": \"é\"\n"
            "}");
  EXPECT_EQ(mode_of(settings()), 0640u);
  // In sync now: nothing written, nothing said.
  const auto before = fs::last_write_time(settings());
  // A second run is silent and leaves the modification time alone. The directory still holds one
  // entry, so no temporary file is left behind.
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(fs::last_write_time(settings()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(config()), fs::directory_iterator()), 1);
}

// The link stays a link. The new text goes to its target, which keeps its 0600 mode.
TEST_F(SettingsSync, ALinkedFileIsUpdatedAtItsTarget) {
  const fs::path real = dir_.path() / "dotfiles" / "settings.json";
  write_text_file(real, R"({"a":1})");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, settings());
  EXPECT_EQ(sync(), kSynced);
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_text_file(real), "{\n  \"a\": 1,\n  \"env\": {\n    \"VESK\": \"/p/1.1.0/vesk\",\n"
                                  "    \"LIVE\": \"/p/1.1.0/vesk live\"\n  }\n}");
  EXPECT_EQ(mode_of(real), 0600u);
}

// A missing file and a symlink to nothing are both skipped, and the link target is never created.
TEST_F(SettingsSync, NeverCreatesTheFileAndSkipsWhatItCannotRead) {
  EXPECT_EQ(sync(), "[vesk] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings()));
  fs::create_symlink(dir_.path() / "nowhere.json", settings());
  EXPECT_EQ(sync(), "[vesk] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere.json"));
  fs::remove(settings());

  // Nesting past the reader's depth, and a file past its cap, are damaged as broken JSON is.
  const std::string deep = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The huge case holds 4194304 bytes of padding.
  const std::string huge = "{\"pad\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}";
  for (const std::string& text : {std::string("{\"token\":\"s3cr3t\""), std::string("[1,2]"),
                                  std::string("\"s3cr3t\""), deep, huge}) {
    write_text_file(settings(), text);
    EXPECT_EQ(sync(), "[vesk] settings.json sync: malformed JSON, skipping\n") << text.substr(0, 20);
    EXPECT_EQ(read_text_file(settings()), text);
  }
}

// With no VESK line, or no environment file named at all, there is nothing to mirror. Nothing is
// printed and the file is unchanged.
TEST_F(SettingsSync, NothingToMirrorIsSilent) {
  write_text_file(settings(), R"({"a":1})");
  write_text_file(env_file(), "export VESK_SESSION_ID=\"abc\"\n");
  EXPECT_EQ(sync(), "");
  env_.unset("CLAUDE_ENV_FILE");
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(read_text_file(settings()), R"({"a":1})");
}

// The rewritten text is over 400 bytes, so a 300-byte size limit makes the write fail.
TEST_F(SettingsSync, AFailedWriteLeavesTheOriginalIntact) {
  const std::string original = R"({"token":"s3cr3t","env":{},"pad":")" + std::string(400, 'x') + "\"}";
  write_text_file(settings(), original);
  // A file-size limit below the new text makes the write fail, even for root;
  // the captured standard error stays below it.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it makes
  // the write return an error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  tight.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::string said = sync();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The failure message starts with a fixed prefix and must not echo the file's contents. The
  // original stays, and no temporary file is left.
  EXPECT_EQ(said.rfind("[vesk] settings.json sync: write failed: ", 0), 0u) << said;
  EXPECT_EQ(said.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(read_text_file(settings()), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(config()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vesk::settings_sync
