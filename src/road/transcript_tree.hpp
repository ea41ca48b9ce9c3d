// The host's conversation as it lies in its transcript: a tree, not a line.
// Every row the host writes of the conversation names its parent
// (`parentUuid`), and the conversation goes on from its newest row: a prompt
// withdrawn before the model began to answer (Escape, Ctrl-C) stays in the
// file, but the next prompt names the withdrawn one's parent, so the
// withdrawn prompt and its hooks' rows are a branch the conversation left. A
// compaction starts the branch anew: its boundary row has no parent, and
// names the rows before it that the model still has after the summary
// (`compactMetadata.preservedMessages.uuids`; else the stretch
// `preservedSegment` names, from `tailUuid` back through the parents to
// `headUuid`). A tool call's hook rows hang beside the call's result: their
// parent is the answer that made the call, and the result names that answer
// too, so they lie off the chain yet the model has them. So a row is in the
// model's context only when it lies on the chain of parents from the newest
// row back to the last compaction, hangs off that chain through attachment
// rows alone, or is one that compaction kept (docs/host.md).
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
  Other,
};

struct Row {
  std::string uuid;
  std::optional<std::string> parent;  // none for a root: the first row, a boundary
  Kind kind = Kind::Other;
  // What a boundary kept of the rows before it: the rows it lists, else
  // `kept_tail` back to `kept_head`.
  std::vector<std::string> kept;
  std::optional<std::string> kept_head;
  std::optional<std::string> kept_tail;
};

// Where a row stands in the conversation the host goes on with.
enum class Standing {
  Unknown,  // not among the rows read (or too many rows to tell)
  Read,     // in the model's context, and a request carried it: an answer follows it (or the row it hangs
            // off) on the branch, or a compaction kept it
  Unread,   // on the branch the conversation goes on with, nothing answered after it yet: it may still be
            // withdrawn
  Left,     // on a branch the conversation left, or before its last compaction: not in the model's context
};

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

 private:
  void walk() const;
  const Row* find(std::string_view uuid) const;

  std::vector<Row> rows_;
  std::unordered_map<std::string, size_t> index_;
  bool overflow_ = false;
  // The branch from the newest row back to its root, newest first, and what
  // the compaction at its root kept; worked out at the first question.
  mutable bool walked_ = false;
  mutable std::vector<size_t> branch_;
  mutable std::optional<std::string> unread_end_;  // the branch's first parent not read
  mutable std::unordered_set<size_t> kept_;
};

}  // namespace vesk::transcript_tree
