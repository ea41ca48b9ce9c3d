// Small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::test {

// Writes a file (creating its directories) and optionally marks it executable.
void write_text_file(const std::filesystem::path& path, const std::string& text, bool executable = false);

// The whole content of a file; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// How often the needle occurs in the text (a log, say), overlaps included.
size_t count_in(const std::string& text, const std::string& needle);

}  // namespace vesk::test
