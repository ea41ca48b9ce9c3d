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

std::optional<size_t> Tree::index_of(std::string_view uuid) const {
  const auto it = index_.find(std::string(uuid));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const Row* Tree::find(std::string_view uuid) const {
  const auto at = index_of(uuid);
  return at ? &rows_[*at] : nullptr;
}

// Each walk follows parents it has not seen: a planted file whose parents
// loop ends the walk, never holds it.
void Tree::walk() const {
  if (walked_) return;
  walked_ = true;
  branch_.clear();
  on_branch_.clear();
  unread_end_.reset();
  kept_.clear();
  if (rows_.empty()) return;
  size_t at = rows_.size() - 1;
  for (;;) {
    if (!on_branch_.emplace(at, branch_.size()).second) break;
    branch_.push_back(at);
    const Row& row = rows_[at];
    if (!row.parent) break;
    const auto parent = index_of(*row.parent);
    if (!parent) {
      unread_end_ = *row.parent;
      break;
    }
    at = *parent;
  }
  const Row& root = rows_[branch_.back()];
  if (root.kind != Kind::Boundary) return;
  for (const auto& uuid : root.kept) {
    if (const auto row = index_of(uuid)) kept_.insert(*row);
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

Standing Tree::answered_after(size_t met, const std::unordered_set<std::string>& answer) const {
  const bool answered = std::any_of(branch_.cbegin(), branch_.cbegin() + static_cast<std::ptrdiff_t>(met), [&](size_t i) {
    const Row& row = rows_[i];
    return row.kind == Kind::Answer && (row.message.empty() || answer.count(row.message) == 0);
  });
  return answered ? Standing::Read : Standing::Unread;
}

// Only a later prompt or answer in place of a prompt or an answer: the
// conversation went on from their parent without the path. Beside a result
// or a hook row is where the host hangs them; the calls of one answer name
// each other in turn, never the same row.
bool Tree::departs(const std::vector<size_t>& path, size_t on) const {
  const auto turn = [&](size_t i) { return rows_[i].kind == Kind::Prompt || rows_[i].kind == Kind::Answer; };
  return branch_[on] > path.back() && turn(path.back()) && turn(branch_[on]);
}

Standing Tree::met_chain(const std::vector<size_t>& path, size_t met) const {
  // The answer the path hangs off: its rows' message, and the chain's
  // nearest answer at or before where the path meets it. An answer of that
  // message after it was made by the same request, which did not carry the row.
  const auto nearest = std::find_if(branch_.cbegin() + static_cast<std::ptrdiff_t>(met), branch_.cend(),
                                    [&](size_t i) { return rows_[i].kind == Kind::Answer; });
  const std::string met_answer = nearest == branch_.cend() ? std::string() : rows_[*nearest].message;
  std::unordered_set<std::string> answer;
  if (!met_answer.empty()) answer.insert(met_answer);
  for (const size_t i : path) {
    if (rows_[i].kind == Kind::Answer && !rows_[i].message.empty()) answer.insert(rows_[i].message);
  }
  // The chain's row that hangs off the same row as the path's last.
  if (!path.empty() && met > 0 && departs(path, met - 1)) return Standing::Left;
  return answered_after(met, answer);
}

Standing Tree::ended_off(const std::vector<size_t>& path) const {
  const Row& last = rows_[path.back()];
  const size_t root = branch_.back();
  // Before the last compaction, and not kept by it.
  if (rows_[root].kind == Kind::Boundary && path.front() < root) return Standing::Left;
  // Hanging off the row the chain's first row read hangs off too (a row
  // before those read, or none: both roots).
  const bool same_parent = last.parent ? unread_end_ && *last.parent == *unread_end_
                                       : !unread_end_ && rows_[root].kind != Kind::Boundary;
  if (!same_parent) return Standing::Unknown;
  if (!last.parent) {
    // Two roots: only a later turn in place of the path's tells anything.
    return departs(path, branch_.size() - 1) ? Standing::Left : Standing::Unknown;
  }
  return met_chain(path, branch_.size());
}

Standing Tree::standing(std::string_view uuid) const {
  if (overflow_) return Standing::Unknown;
  const auto start = index_of(uuid);
  if (!start) return Standing::Unknown;
  walk();
  // Up from the row until the walk meets the chain or a row the last
  // compaction kept, or ends off them.
  std::vector<size_t> path;
  std::unordered_set<size_t> seen;
  for (size_t at = *start; seen.insert(at).second;) {
    if (const auto on = on_branch_.find(at); on != on_branch_.end()) return met_chain(path, on->second);
    if (kept_.count(at) != 0) return Standing::Read;
    path.push_back(at);
    const Row& row = rows_[at];
    const auto parent = row.parent ? index_of(*row.parent) : std::nullopt;
    if (!parent) return ended_off(path);
    at = *parent;
  }
  return Standing::Unknown;  // parents that loop off the chain
}

}  // namespace vesk::transcript_tree
