/*
 * Forwards argc and argv unchanged to the app entry, returning its exit status.
 */
#include "cli/app.hpp"

int main(int argc, char** argv) { return vesk::cli::app::main(argc, argv); }
