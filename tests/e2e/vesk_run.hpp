// The built vesk executable as a child of a test: the one road by which an
// end-to-end test starts it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace vesk::test {

// Runs build/vesk to completion with the given stdin text; bounded by timeout.
RunResult run_vesk(const std::vector<std::string>& args, const ChildEnv& env,
                   const std::string& stdin_text = {}, std::chrono::milliseconds timeout = 20s,
                   const std::filesystem::path& cwd = {});

}  // namespace vesk::test
