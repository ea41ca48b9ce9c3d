// The process entry: parses the command line, runs one command, and turns its
// outcome into an exit status.
#pragma once

namespace vesk::cli {

int main(int argc, char** argv);

}  // namespace vesk::cli
