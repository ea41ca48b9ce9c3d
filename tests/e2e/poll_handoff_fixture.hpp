// A poll with a newer installed executable in reach: a temporary plugin cache
// whose version directory holds the fake successor, named by Claude Code's
// installed-plugins list of the children's configuration directory.
#pragma once

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/veskery.hpp"
#include "poll_fixture.hpp"

namespace vesk::test {

class PollHandoff : public PollE2E {
 protected:
  fs::path install = scratch.path() / "plugin-cache" / "zna" / "99.0.0";
  fs::path record = scratch.path() / "successor-record.txt";
  fs::path runs = scratch.path() / "successor-runs.txt";

  void SetUp() override {
    PollE2E::SetUp();
    env.set.emplace_back("FAKE_VESK_RECORD", record.string());
    env.set.emplace_back("FAKE_VESK_RUNS", runs.string());
  }

  // Claude Code's installed-plugins list, naming the fake successor.
  // The fake successor exits with $FAKE_VESK_EXIT of the poll's environment.
  void install_successor() {
    fs::create_directories(install);
    fs::copy_file(fs::path(VESK_TEST_HELPERS_DIR) / "fake-vesk-successor", install / "vesk",
                  fs::copy_options::overwrite_existing);
    fs::permissions(install / "vesk", fs::perms::owner_all);
    nlohmann::json list = {
        {"version", 2},
        {"plugins", {{"zna@quelt", {{{"installPath", install.string()}, {"version", "99.0.0"}}}}}}};
    test::write_text_file(home / "claude-config" / "plugins" / "installed_plugins.json", list.dump());
  }

  // How many times the fake successor was started.
  size_t run_count() const {
    auto text = veskery::read_file(runs);
    return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  std::string recorded() const {
    auto text = veskery::read_file(record);
    return text ? *text : std::string("<not run>");
  }
};

}  // namespace vesk::test
