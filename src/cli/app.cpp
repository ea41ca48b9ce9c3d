/*
 * Turns the argument vector into a parsed command line, then prints help, version or usage text,
 * or runs the chosen command, and maps the outcome to an exit status. `run` does that work. `main`
 * wraps it so that any exception ends as one line on stderr with status 1.
 */
#include "cli/app.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "common/result.hpp"

namespace vesk::cli::app {
namespace {

using command_line::CommandLine;

void print(std::FILE* stream, const std::string& text) {
  // The flush makes each piece of text leave the process at once, in the order it was written.
  // Because SIGPIPE is ignored, a closed reader makes these calls fail instead of ending the
  // process; their results are not checked.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A failure that escapes a handler is reported as exactly one line.
int report_failure(std::string message) {
  // A message such as "bad\nthing" is printed as "bad thing" followed by one newline.
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  print(stderr, message + "\n");
  return 1;
}

int run(int argc, char** argv) {
  // Drops argv[0], the program's own path, when it is present. With argc of 0 both ends are argv,
  // so the vector is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine line = command_line::parse_command_line(args);
  switch (line.kind) {
    case CommandLine::Kind::Help:
    case CommandLine::Kind::Version:
      print(stdout, line.text);
      return 0;
    case CommandLine::Kind::UsageError:
      print(stderr, line.text);
      return command_line::kUsageErrorExit;
    case CommandLine::Kind::Run:
      break;
  }
  // A successful parse can still carry no command, for example when no word was given. That case
  // prints the top-level help and exits 0 rather than reporting an error.
  if (!line.cli || !line.cli->command) {
    print(stdout, command_line::top_level_help());
    return 0;
  }
  return line.cli->command->run();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must surface as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const Fatal& e) {
    return report_failure(e.what());
  } catch (const std::exception& e) {
    return report_failure(std::string("vesk: ") + e.what());
  } catch (...) {
    return report_failure("vesk: unexpected failure");
  }
}

}  // namespace vesk::cli::app
