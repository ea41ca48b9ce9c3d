#include "road/transcript_tree.hpp"

#include <algorithm>

namespace vesk::transcript_tree {

void Tree::add(Row row) {
  if (overflow_ || row.uuid.empty()) return;
  if (rows_.size() >= MAX_ROWS) {
    overflow_ = true;
    return;
  }
  if (index_.count(row.uuid) != 0) return;
  index_.emplace(row.uuid, rows_.size());
  rows_.push_back(std::move(row));
  walked_ = false;
}

const Row* Tree::find(std::string_view uuid) const {
  const auto it = index_.find(std::string(uuid));
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// Each walk follows parents it has not seen: a planted file whose parents
// loop ends the walk, never holds it.
void Tree::walk() const {
  if (walked_) return;
  walked_ = true;
  branch_.clear();
  unread_end_.reset();
  kept_.clear();
  if (rows_.empty()) return;
  std::unordered_set<size_t> seen;
  size_t at = rows_.size() - 1;
  for (;;) {
    if (!seen.insert(at).second) break;
    branch_.push_back(at);
    const Row& row = rows_[at];
    if (!row.parent) break;
    const auto parent = index_.find(*row.parent);
    if (parent == index_.end()) {
      unread_end_ = *row.parent;
      break;
    }
    at = parent->second;
  }
  const Row& root = rows_[branch_.back()];
  if (root.kind != Kind::Boundary) return;
  for (const auto& uuid : root.kept) {
    if (const Row* row = find(uuid)) kept_.insert(static_cast<size_t>(row - rows_.data()));
  }
  if (!root.kept.empty() || !root.kept_tail) return;
  // The stretch a compaction kept, from its tail back to its head.
  for (const Row* row = find(*root.kept_tail); row != nullptr;) {
    const size_t i = static_cast<size_t>(row - rows_.data());
    if (!kept_.insert(i).second) break;
    if (root.kept_head && row->uuid == *root.kept_head) break;
    row = row->parent ? find(*row->parent) : nullptr;
  }
}

Standing Tree::standing(std::string_view uuid) const {
  if (overflow_) return Standing::Unknown;
  const auto it = index_.find(std::string(uuid));
  if (it == index_.end()) return Standing::Unknown;
  walk();
  // A row off the branch may hang off it through attachment rows (a tool
  // call's hook rows): it stands where the row it hangs off stands.
  const auto answered_after = [&](std::vector<size_t>::const_iterator on) {
    const bool answered = std::any_of(branch_.cbegin(), on, [&](size_t i) { return rows_[i].kind == Kind::Answer; });
    return answered ? Standing::Read : Standing::Unread;
  };
  std::unordered_set<size_t> seen;
  for (size_t at = it->second; seen.insert(at).second;) {
    const auto on = std::find(branch_.cbegin(), branch_.cend(), at);
    if (on != branch_.cend()) return answered_after(on);
    if (kept_.count(at) != 0) return Standing::Read;
    const Row& row = rows_[at];
    if (row.kind != Kind::Attachment || !row.parent) break;
    const auto parent = index_.find(*row.parent);
    if (parent == index_.end()) {
      // Hanging off a row before those read: on the branch only when it is
      // where the branch leaves them.
      if (unread_end_ && *row.parent == *unread_end_) return answered_after(branch_.cend());
      break;
    }
    at = parent->second;
  }
  return Standing::Left;
}

}  // namespace vesk::transcript_tree
