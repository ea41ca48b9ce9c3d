/*
 * Starts the built vesk executable through the generic child runner, passing every argument
 * through.
 */
#include "e2e/vesk_run.hpp"

namespace vesk::test {

RunResult run_vesk(const std::vector<std::string>& args, const ChildEnv& env,
                   const std::string& stdin_text, std::chrono::milliseconds timeout,
                   const std::filesystem::path& cwd) {
  return run(VESK_BINARY, args, env, stdin_text, timeout, cwd);
}

}  // namespace vesk::test
