// A damaged or planted session cache (the hooks' hint of a session's perch)
// under the real executable: every hook the host starts on a prompt or a tool
// call still ends 0, says nothing it would not say anyway, and costs about
// what it costs with an empty cache (the benchmark times the read itself).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "e2e/hook_fixture.hpp"
#include "support/cpu_time.hpp"
#include "support/files.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::hook_json::Common;

constexpr const char* kSession = "11111111-2222-3333-4444-555555555555";

std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string many_keys(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) text += "\"s" + std::to_string(i) + "\":\"p" + std::to_string(i) + "\",";
  text.back() = '}';
  return text;
}

// Just under the cap a cache is read whole: as many keys, or as deep, as fits.
std::string keys_within(size_t bytes) {
  std::string text = "{";
  for (size_t i = 0; text.size() + 32 < bytes; ++i) text += "\"s" + std::to_string(i) + "\":\"p\",";
  text.back() = '}';
  return text;
}

class DamagedSessionCache : public test::HookTest {
 protected:
  void SetUp() override {
    perch("me", "listener", kSession, std::nullopt, /*owned=*/false);
    cache_ = veskery() / ".session-cache";
  }

  std::string input(const std::string& command) const {
    return command == "hook-check" ? test::hook_json::pre_tool_use(Common{kSession})
                                   : test::hook_json::user_prompt_submit(Common{kSession});
  }

  // One run of the hook with the cache written anew before it (a run replaces
  // a damaged cache with a good one): its processor time in milliseconds.
  double run_ms(const std::string& command, const std::string& cache) const {
    test::write_text_file(cache_, cache);
    const double start = test::children_cpu_ms();
    const auto r = hook(command, input(command));
    const double ms = test::children_cpu_ms() - start;
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "") << command;
    return ms;
  }

  static double median(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }

  // Median processor times of the hook with an empty cache and with this one,
  // their runs taken in turn, so that whatever weighs on one weighs on both.
  std::pair<double, double> medians_ms(const std::string& command, const std::string& cache) const {
    std::vector<double> empty;
    std::vector<double> damaged;
    for (int i = 0; i < 7; ++i) {
      empty.push_back(run_ms(command, "{}"));
      damaged.push_back(run_ms(command, cache));
    }
    return {median(empty), median(damaged)};
  }

  fs::path cache_;
};

TEST_F(DamagedSessionCache, NestingOrManyKeysCostAHookAboutWhatAnEmptyCacheCosts) {
  const struct {
    const char* name;
    std::string cache;
  } cases[] = {
      {"300,000 nested arrays", nested_arrays(300'000)},
      {"150,000 keys", many_keys(150'000)},
      {"nesting just under the cap", nested_arrays(30'000)},
      {"keys just under the cap", keys_within(60 * 1024)},
  };
  for (const char* command : {"hook-check", "hook-prompt"}) {
    for (const auto& c : cases) {
      const auto [empty, damaged] = medians_ms(command, c.cache);
      EXPECT_LT(damaged, 5 * empty) << command << ", " << c.name << ": " << damaged << " ms, empty cache " << empty
                                    << " ms";
      // The lookup leaves a cache of its newest entries, this session's last.
      const std::string after = test::read_text_file(cache_);
      EXPECT_TRUE(after.ends_with(std::string("\"") + kSession + "\":\"me\"}")) << c.name;
      EXPECT_LT(after.size(), 2048u) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk
