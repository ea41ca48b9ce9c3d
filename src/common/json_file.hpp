// The one way the tool reads a JSON document whole: its own files under the
// home, the host's settings and lists, the lines of a transcript, the output
// of a child. Any of them may be damaged or planted, so a read is bounded:
//   - in size, by the caller's limit (a larger file is damaged, unread);
//   - in depth, by a nesting cap checked while the text is walked, before any
//     value is built (a document a million levels deep would otherwise crash
//     the process when a value is copied or compared, with recursion);
//   - in time, growing with the text for any number of keys: an
//     order-keeping object looks its keys up one by one, so the library's own
//     builder is quadratic in an object's size; this one appends each key and
//     finds a repeated key through an ordered index kept while the object is
//     open (a logarithm per key, whatever the keys: a hashed index could be
//     flooded with keys of one hash).
// A repeated key keeps its last value in the place of its first, as the
// library's own reader does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/veskery.hpp"

namespace vesk::json_file {

namespace fs = std::filesystem;

using Document = nlohmann::ordered_json;

// Deeper than any file the tool writes or reads by an order of magnitude.
inline constexpr size_t MAX_DEPTH = 64;

// The document, or an error of kind InvalidData that says why it is unusable
// (broken JSON, or nesting deeper than max_depth).
Result<Document> parse(std::string_view text, size_t max_depth = MAX_DEPTH);

// The document, and the keys named more than once in its root object (each
// once, in byte order): for a reader to which such a key makes the file
// ambiguous.
struct Noted {
  Document doc;
  std::vector<std::string> repeated_root_keys;
};
Result<Noted> parse_noting_repeats(std::string_view text, size_t max_depth = MAX_DEPTH);

// The file read within `limits` (veskery::read_file: a regular file only,
// never blocking, no larger than the limit), then parsed. A file that is
// missing keeps read_file's NotFound error; any other failure names the path.
Result<Document> read(const fs::path& path, veskery::ReadLimits limits, size_t max_depth = MAX_DEPTH);

}  // namespace vesk::json_file
