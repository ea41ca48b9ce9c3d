// The process entry: parses the command line, runs one command, and turns its
// outcome into an exit status.
#pragma once

namespace vesk::cli::app {

int main(int argc, char** argv);

}  // namespace vesk::cli::app
