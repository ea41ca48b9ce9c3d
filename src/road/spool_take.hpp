// The reads of a perch's spool that hand rows out and mark them in one
// transaction (a hook's batch, a large message a slice at a time), and the
// poll's read past the rows that hand-outs hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "road/spool.hpp"
#include "road/spool_holds.hpp"
#include "road/spool_parts.hpp"

namespace vesk::spool_take {

namespace fs = std::filesystem;

// How much of a backlog one read takes: a reader that marks each batch before
// it reads the next holds little in memory, and a crash repeats one batch at most.
struct BatchLimits {
  size_t rows = 100;
  size_t bytes = 1 << 20;  // past the first row, which is always taken
};
// What a read met and set right on its way, for its reader to say once.
struct Mended {
  int64_t unreadable_holds = 0;  // holds that could not be read, ended
  std::string parts;             // what stood in place of the parts table, made right (see spool::open)
};
// Pending rows whose id is above `after_id` and that no hand-out holds,
// oldest first, within the limits. Marks nothing but what holds that ran out
// show delivered (see spool_holds::HOLD_SECS), settled first. Holds that
// could not be read are ended first too; `mended`, when given, gets how many,
// and what the open mended.
Result<std::vector<spool::SpoolRow>> peek_batch(std::string_view id, const fs::path& base, int64_t after_id,
                                                BatchLimits limits = {}, Mended* mended = nullptr);
// What a reader is offered: the oldest pending rows within the limits, and
// how many rows are pending in all.
struct Batch {
  std::vector<spool::SpoolRow> rows;
  int64_t pending = 0;
  // Where the reader's conversation goes on with the first row, a split
  // message whose first parts it holds (spool_parts::going_on).
  std::optional<spool_parts::Parts> parts;
};

// The rows it handed out; none when the hand-out failed.
using Take = std::function<std::optional<spool_holds::Marks>(const Batch&)>;
// Offers the batch to `take` inside the write transaction that marks the rows
// it returns: the marks are committed only when it returns, so a failed
// hand-out leaves every row pending, and no other reader can take them
// meanwhile. `take` is not called when nothing is pending. `settled`: what
// is now known of an earlier hand-out, applied in the same transaction
// before the read (and so not at all when it fails): its delivered rows are
// marked, its held rows keep their holds, and every other hold of the spool
// ends. `conversation`: the reader's (see Batch::parts).
Status take_batch(std::string_view id, const fs::path& base, BatchLimits limits, const Take& take,
                  const spool_holds::Marks& settled = {}, const spool_parts::Conversation& conversation = {});

// The oldest pending row, offered without its body: its sender, the body's
// size in bytes and a reader of slices of the body, so that a reader handing
// a large message out a part at a time reads only the part (and the pages
// that lead to it), not the whole message each time.
struct RowSlices {
  int64_t id = 0;
  std::string from_id;
  size_t body_size = 0;
  int64_t pending = 0;  // rows pending in all, this one included
  // Up to `n` bytes of the body from `at`; none when the read failed.
  std::function<std::optional<std::string>(size_t at, size_t n)> read;
  spool_parts::Parts parts;  // where the reader's conversation goes on with it
};
using TakeSlices = std::function<std::optional<spool_holds::Marks>(const RowSlices&)>;
// As take_batch, for the oldest pending row (once `settled` is applied) and
// only while the conversation holds its first parts: false, with
// `take` not called, when it has none (the message then goes out from its
// start, by take_batch). When the conversation has kept no parts of any
// message, nothing is read or marked, `settled` included.
Result<bool> take_slices(std::string_view id, const fs::path& base, const spool_parts::Conversation& conversation,
                         const TakeSlices& take,
                         const spool_holds::Marks& settled = {});

}  // namespace vesk::spool_take
