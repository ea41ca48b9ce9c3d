// One hook's block of waiting messages, within what the host shows inline:
// the oldest messages while they fit, whole; a message too large for any
// hook goes out in parts over consecutive hooks; a last line says how many
// more wait for the next hooks.
//
//   <vesk_messages>                      (or <vesk_messages handout="TAG">)
//   <vesk_message_part n="2" of="4">...</vesk_message_part>
//   <EVENT type="msg" from="bob">...</EVENT>
//   </vesk_messages>
//   3 more messages wait and come with the next hooks.
//
// A message's parts are cut from its event line, never inside a UTF-8
// sequence or an escape, and put together they give that line byte for byte.
// Where a part ends depends only on the line from that part's start on, so
// a hook that knows where its part begins renders and reads only that part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "road/spool.hpp"
#include "road/spool_parts.hpp"
#include "road/spool_take.hpp"

namespace vesk::handout {

// The most a part's text may take (see hook_reply::worst_case_bytes): a
// part's block, with its tags and the line of what waits, then fits any hook.
size_t part_capacity();

// How much of `rest` (an event line from a part's start on) the part takes:
// all of it when it fits, else up to a cut that falls neither inside a UTF-8
// sequence nor inside an escape.
size_t part_length(std::string_view rest, size_t capacity);
// Where each part of an event line begins: 0 first, one offset per part.
std::vector<size_t> part_starts(std::string_view line, size_t capacity);

// Where a split message stands: its row and the part that goes out next,
// with what a later hook needs to render that part alone.
struct Progress {
  int64_t row = 0;
  size_t next = 1;
  size_t of = 0;                  // its parts in all; 0 when not known
  std::optional<size_t> body_at;  // the byte of the row's body where part `next` begins
  bool raw = false;               // the line is the body as it stands (a whole envelope passed on)
  bool operator==(const Progress&) const = default;
};

// The progress names a part that a hook can render from the row's body alone.
bool resumable(const Progress& progress);

// The spool's record of a split message once the hand-out `tag` of the
// conversation `session` is had, for a resumable progress (none otherwise:
// the message then starts over), and back.
std::optional<spool_parts::Parts> parts_of(const std::optional<Progress>& progress, std::string_view session,
                                           std::string_view tag);
Progress progress_of(const spool_parts::Parts& parts);

struct Block {
  std::string text;                  // for the model; empty when nothing goes out
  std::vector<int64_t> done;         // rows handed out whole, or with their last part
  std::optional<Progress> progress;  // where a split message stands once the block went out
  // The row among `done` whose last part the block gives: delivered only once
  // the conversation holds every part before it too.
  std::optional<int64_t> ends;
};

// Whether a block goes out within the host's limit in this hook's reply form.
using Fits = std::function<bool(std::string_view block)>;

// The block for the oldest pending rows (`rows`, in id order) of the
// `pending` rows waiting in the perch `perch_id` in all, each line as that
// perch's poll prints it, going on from `progress` when it names the
// first of them. `tag`, when not empty, marks the block so that the
// session's transcript can show it went through.
Block compose(std::string_view perch_id, const std::vector<spool::SpoolRow>& rows, int64_t pending,
              const std::optional<Progress>& progress, std::string_view tag, const Fits& fits);

// The next part of the split message `row`, as `progress` (resumable) says,
// read from the row a slice at a time. None when the row does not match the
// progress (then compose, on the whole row, starts it over where it stood).
std::optional<Block> compose_part(const spool_take::RowSlices& row, const Progress& progress, std::string_view tag,
                                  const Fits& fits);

}  // namespace vesk::handout
