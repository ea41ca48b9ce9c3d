// Small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::test {

// Writes a file (creating its directories) and optionally marks it executable.
void write_text_file(const std::filesystem::path& path, const std::string& text, bool executable = false);

}  // namespace vesk::test
