// `live pick-spec` as the picker runs it: one compact JSON line on standard
// output, nothing on standard error, exit 0.
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "e2e/vesk_run.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The picker's contract is checked on three calls in one repo: a plain pick, a resolve of a known
// id, and a resolve of a malformed id. Each must exit 0 with a single compact JSON line.
TEST(PickSpecCommand, PrintsOneCompactLine) {
  test::TempDir home, root;
  const fs::path repo = root.path() / "repo";
  // The repo's id history names "tosk" both as its only entry and as last_used, so the plain pick
  // below answers with kind "auto" and id "tosk".
  test::write_text_file(repo / ".claude" / "LIVE_AGENT_IDS.json",
                        R"({"version":2,"ids":[{"id":"tosk","last_active":"2026-05-10T14:00:00Z"}],"last_used":"tosk"})");
  const auto env = test::home_env(home.path());

  // The repo directory is passed as the child's working directory, which is where the command
  // finds the history file.
  auto r = test::run_vesk({"live", "pick-spec"}, env, {}, std::chrono::seconds(20), repo);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"kind\":\"auto\",\"id\":\"tosk\"}\n");
  EXPECT_EQ(r.err, "");

  r = test::run_vesk({"live", "pick-spec", "--resolve", "tosk"}, env, {}, std::chrono::seconds(20), repo);
  EXPECT_EQ(r.code, 0);
  // "tosk" is in this repo's history, and nothing else is set up in the temporary home, so live is
  // false and other_repos is empty.
  EXPECT_EQ(r.out, "{\"kind\":\"resolve\",\"name\":\"tosk\",\"in_this_repo_history\":true,\"live\":false,\"other_repos\":[]}\n");

  // A malformed id is reported inside the JSON as an error field, still with exit 0, so the picker
  // reads every outcome on standard output.
  r = test::run_vesk({"live", "pick-spec", "--resolve", "bad id"}, env, {}, std::chrono::seconds(20), repo);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"error\":\"invalid id: invalid agent_id 'bad id'"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
