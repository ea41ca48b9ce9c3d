// The one way the tool reads a JSON document whole: its own files under the
// home, the host's settings and lists, the lines of a transcript, the output
// of a child. Any of them may be damaged or planted, so a read is bounded:
//   - in size, by the caller's limit (a larger file is damaged, unread);
//   - in depth, by a nesting cap checked while the text is walked, before any
//     value is built (a document a million levels deep would otherwise crash
//     the process when a value is copied or compared, with recursion);
//   - in memory: a value of the library's document costs tens of bytes, so a
//     text of tiny values ("[[],[],...]") would take thirty times its size;
//     the builder counts what it allocates, and what the parser holds beside
//     it (its own copies of the longest token; a long string is read by
//     common/json_scan, never copied by the parser), and refuses a document
//     past memory_budget() of its text;
//   - in time, growing with the text for any number of keys: an
//     order-keeping object looks its keys up one by one, so the library's own
//     builder (and its parser, which builds through it) is quadratic in an
//     object's size; this one appends each key and finds repeated keys once
//     the object is closed, through a table of their hashes, or, when keys
//     made to share a hash crowd it, by sorting them (n log n whatever the
//     keys, however often one is repeated).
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

// The most memory a document may take: MEMORY_FLOOR, and MEMORY_FACTOR times
// its text beyond. A large file the tool writes is mostly text (a long string
// costs its bytes once more while it is read); a small one may be a list
// of short names, which costs many times its text but little in all.
inline constexpr size_t MEMORY_FACTOR = 4;
inline constexpr size_t MEMORY_FLOOR = 8 * 1024 * 1024;
size_t memory_budget(size_t text_bytes);

// The document, or an error of kind InvalidData that says why it is unusable
// (broken JSON, nesting deeper than max_depth, or more memory than
// memory_budget of the text).
Result<Document> parse(std::string_view text, size_t max_depth = MAX_DEPTH);

// The document, and the keys named more than once in its root object (each
// once, in byte order): for a reader to which such a key makes the file
// ambiguous.
struct Noted {
  Document doc;
  std::vector<std::string> repeated_root_keys;
};
Result<Noted> parse_noting_repeats(std::string_view text, size_t max_depth = MAX_DEPTH);

// What the parser's exception says, as a reader may pass it on: the text up
// to "; last read" (after which the library quotes the whole token it was
// reading, a cut-short string of megabytes, not always UTF-8), at most
// MAX_ERROR_BYTES of it, made valid UTF-8.
inline constexpr size_t MAX_ERROR_BYTES = 200;
std::string parser_error_text(const nlohmann::detail::exception& e);

// The file read within `limits` (veskery::read_file: a regular file only,
// never blocking, no larger than the limit), then parsed. A file that is
// missing keeps read_file's NotFound error; any other failure names the path.
Result<Document> read(const fs::path& path, veskery::ReadLimits limits, size_t max_depth = MAX_DEPTH);

}  // namespace vesk::json_file
