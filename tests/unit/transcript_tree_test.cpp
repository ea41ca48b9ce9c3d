// Where a row stands in the conversation the host goes on with: each case is
// a transcript's rows as the host writes them (id, parent, kind), newest
// last, and the standing of some of them.
#include "road/transcript_tree.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::transcript_tree {
namespace {

struct R {
  const char* uuid;
  const char* parent;  // null: a root
  Kind kind = Kind::Other;
  std::vector<std::string> kept = {};
  const char* kept_head = nullptr;
  const char* kept_tail = nullptr;
};

Tree tree_of(const std::vector<R>& rows) {
  Tree tree;
  for (const auto& r : rows) {
    Row row;
    row.uuid = r.uuid;
    if (r.parent != nullptr) row.parent = r.parent;
    row.kind = r.kind;
    row.kept = r.kept;
    if (r.kept_head != nullptr) row.kept_head = r.kept_head;
    if (r.kept_tail != nullptr) row.kept_tail = r.kept_tail;
    tree.add(std::move(row));
  }
  return tree;
}

constexpr Kind A = Kind::Answer;
constexpr Kind H = Kind::Attachment;
constexpr Kind B = Kind::Boundary;

TEST(TranscriptTree, EachRowStandsWhereTheConversationGoesOn) {
  struct Case {
    const char* what;
    std::vector<R> rows;
    std::vector<std::pair<const char*, Standing>> want;
  };
  const Case cases[] = {
      {"a prompt's hook row, answered",
       {{"u1", nullptr}, {"h1", "u1", H}, {"a1", "h1", A}},
       {{"h1", Standing::Read}, {"u1", Standing::Read}, {"a1", Standing::Unread}}},
      {"a prompt's hook row, nothing answered yet: it may still be withdrawn",
       {{"a0", nullptr, A}, {"u1", "a0"}, {"h1", "u1", H}},
       {{"h1", Standing::Unread}, {"a0", Standing::Unread}}},
      {"a prompt withdrawn before the answer: the next prompt names its parent",
       {{"a0", nullptr, A}, {"u1", "a0"}, {"h1", "u1", H}, {"u2", "a0"}, {"a2", "u2", A}},
       {{"h1", Standing::Left}, {"u1", Standing::Left}, {"a0", Standing::Read}, {"u2", Standing::Read}}},
      {"the withdrawn prompt's next one, not yet answered",
       {{"a0", nullptr, A}, {"u1", "a0"}, {"h1", "u1", H}, {"u2", "a0"}},
       {{"h1", Standing::Left}, {"u2", Standing::Unread}}},
      {"an answer interrupted as it streamed keeps what came before it",
       {{"u1", nullptr}, {"h1", "u1", H}, {"a1", "h1", A}, {"i1", "a1"}, {"u2", "i1"}},
       {{"h1", Standing::Read}}},
      {"a tool call's hook rows hang beside its result",
       {{"a1", nullptr, A}, {"h1", "a1", H}, {"h2", "h1", H}, {"r1", "a1"}, {"a2", "r1", A}},
       {{"h1", Standing::Read}, {"h2", Standing::Read}, {"r1", Standing::Read}}},
      {"a tool call's hook rows before the answer to its result",
       {{"a1", nullptr, A}, {"h1", "a1", H}, {"h2", "h1", H}, {"r1", "a1"}},
       {{"h1", Standing::Unread}, {"h2", Standing::Unread}}},
      {"a hook row that hangs off a user row off the branch is not beside it",
       {{"a0", nullptr, A}, {"u1", "a0"}, {"h1", "u1", H}, {"h3", "a0", H}, {"u2", "a0"}, {"a2", "u2", A}},
       {{"h1", Standing::Left}, {"h3", Standing::Read}}},
      {"a compaction keeps the rows it lists, and only those",
       {{"u1", nullptr},
        {"p1", "u1", H},
        {"a1", "p1", A},
        {"h2", "a1", H},
        {"r1", "a1"},
        {"b", nullptr, B, {"a1", "h2", "r1"}},
        {"s", "b"},
        {"a2", "s", A}},
       {{"p1", Standing::Left}, {"h2", Standing::Read}, {"r1", Standing::Read}, {"u1", Standing::Left}}},
      {"a compaction that names only its kept stretch: what hangs off it is kept too",
       {{"u1", nullptr},
        {"p1", "u1", H},
        {"a1", "p1", A},
        {"h2", "a1", H},
        {"r1", "a1"},
        {"b", nullptr, B, {}, "a1", "r1"},
        {"s", "b"}},
       {{"p1", Standing::Left}, {"h2", Standing::Read}, {"r1", Standing::Read}}},
      {"an earlier compaction counts for nothing once a later one came",
       {{"u1", nullptr},
        {"p1", "u1", H},
        {"b1", nullptr, B, {"u1", "p1"}},
        {"s1", "b1"},
        {"b2", nullptr, B},
        {"s2", "b2"},
        {"a2", "s2", A}},
       {{"p1", Standing::Left}, {"s1", Standing::Left}, {"s2", Standing::Read}}},
      {"rows read from the middle of the file: the branch's first parent not read is on it",
       {{"h1", "a1", H}, {"r1", "a1"}, {"a2", "r1", A}},
       {{"h1", Standing::Read}}},
      {"and a row that hangs off another parent not read is not",
       {{"h1", "z1", H}, {"r1", "a1"}, {"a2", "r1", A}},
       {{"h1", Standing::Left}}},
      {"a row never read", {{"u1", nullptr}}, {{"nowhere", Standing::Unknown}}},
      {"parents that loop end the walk", {{"x", "y", H}, {"y", "x", H}, {"z", "y"}}, {{"x", Standing::Unread}}},
      {"a row given twice keeps its first place",
       {{"u1", nullptr}, {"h1", "u1", H}, {"a1", "h1", A}, {"h1", "nowhere", H}},
       {{"h1", Standing::Read}}},
  };
  for (const auto& c : cases) {
    const Tree tree = tree_of(c.rows);
    for (const auto& [uuid, standing] : c.want) EXPECT_EQ(tree.standing(uuid), standing) << c.what << ": " << uuid;
  }
}

}  // namespace
}  // namespace vesk::transcript_tree
