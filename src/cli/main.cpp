#include "cli/app.hpp"

int main(int argc, char** argv) { return vesk::cli::main(argc, argv); }
