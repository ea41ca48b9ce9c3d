// The host's conversation as it lies in its transcript: a tree, not a line.
// Every row the host writes of the conversation names its parent
// (`parentUuid`), and the conversation goes on from its newest row along the
// chain of parents back to the last compaction, whose boundary row has no
// parent and names the rows before it that the model still has after the
// summary (`compactMetadata.preservedMessages.uuids`; else the stretch
// `preservedSegment` names, from `tailUuid` back through the parents to
// `headUuid`).
//
// Much of what the model is sent lies off that chain. One answer of the model
// is one API message (`message.id`), written as one `assistant` row a tool
// call, each naming the one before; each call's result names its own call's
// row, and its hook rows, written with the result once the call finished,
// name the row written just before them (the answer's last call row, or the
// result of the call that finished before); the next answer names the result
// written last. So only one call lies on the chain, and most hook rows lie
// off it, yet the model is sent every call of the answer, every result and
// every hook row (docs/host.md). A row off the chain is therefore in the
// model's context when the walk up its parents meets the chain, and it is
// left behind only on evidence: a later prompt or answer that hangs off the
// row where the walk meets the chain in place of the prompt or answer the
// walk came up by (a prompt withdrawn before its answer began: the next
// prompt names the withdrawn one's parent; a rewind), or a compaction that
// did not keep it. A shape these rules do not know is not evidence: the row
// stands as Unknown, never Left.
//
// The rows come from transcript_seen, which reads the file; this is only
// their shape and the walk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::transcript_tree {

enum class Kind {
  Answer,      // an `assistant` row: a request carried every row before it on its branch
  Boundary,    // a compaction's boundary
  Attachment,  // an `attachment` row: what the host adds beside a prompt or a call (a hook's output)
  Result,      // a `user` row that carries a tool call's result
  Prompt,      // any other `user` row but an interrupt's note: what the user said
  Other,
};

struct Row {
  std::string uuid;
  std::optional<std::string> parent;  // none for a root: the first row, a boundary
  Kind kind = Kind::Other;
  std::string message;  // an answer's API message id; empty when the row names none
  // What a boundary kept of the rows before it: the rows it lists, else
  // `kept_tail` back to `kept_head`.
  std::vector<std::string> kept;
  std::optional<std::string> kept_head;
  std::optional<std::string> kept_tail;
};

// Where a row stands in the conversation the host goes on with.
enum class Standing {
  Unknown,  // not among the rows read (or too many rows to tell), or in a shape that tells nothing
  Read,     // in the model's context, and a request carried it: an answer follows it (or the row it hangs
            // off) on the branch, or a compaction kept it
  Unread,   // on the branch the conversation goes on with, nothing answered after it yet: it may still be
            // withdrawn
  Left,     // on a branch the conversation left, or before its last compaction: not in the model's context
};

// Whether a row so standing may be in the model's context: all but Left.
inline bool may_hold(Standing standing) { return standing != Standing::Left; }

// The most rows a tree takes: a damaged or planted file must not grow the
// walk without bound. A tree past it tells nothing (Unknown).
inline constexpr size_t MAX_ROWS = size_t{1} << 20;

class Tree {
 public:
  // The rows in the order the file holds them: the last one added is the
  // newest. A row whose id was added before replaces nothing. The rows may
  // begin anywhere in the file: the branch then ends at the first parent not
  // read, which still counts as on it (a tool call's answer, written just
  // before the call's hooks run, is the parent its hook rows name).
  void add(Row row);
  Standing standing(std::string_view uuid) const;
  bool empty() const { return rows_.empty(); }
  // Whether the row is among those taken.
  bool has(std::string_view uuid) const { return index_of(uuid).has_value(); }

 private:
  void walk() const;
  const Row* find(std::string_view uuid) const;
  std::optional<size_t> index_of(std::string_view uuid) const;
  // Where a row stands whose walk up (`path`, the row first) met the chain
  // at `met` (its place in branch_; branch_.size(): at the first parent not
  // read), or ended off it.
  Standing met_chain(const std::vector<size_t>& path, size_t met) const;
  Standing ended_off(const std::vector<size_t>& path) const;
  // Whether the chain's row `on` (its place in branch_), hanging off the
  // same row as the path's last, shows the conversation left the path.
  bool departs(const std::vector<size_t>& path, size_t on) const;
  // Read when an answer of a message outside `answer` lies on the chain
  // newer than its row at `met`, else Unread.
  Standing answered_after(size_t met, const std::unordered_set<std::string>& answer) const;

  std::vector<Row> rows_;
  std::unordered_map<std::string, size_t> index_;
  bool overflow_ = false;
  // The branch from the newest row back to its root, newest first, and what
  // the compaction at its root kept; worked out at the first question.
  mutable bool walked_ = false;
  mutable std::vector<size_t> branch_;
  mutable std::unordered_map<size_t, size_t> on_branch_;  // a row's place in branch_
  mutable std::optional<std::string> unread_end_;  // the branch's first parent not read
  mutable std::unordered_set<size_t> kept_;
};

}  // namespace vesk::transcript_tree
