// Where a row stands in the conversation the host goes on with: each case is
// a transcript's rows as the host writes them (id, parent, kind), newest
// last, and the standing of some of them.
#include "road/transcript_tree.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::transcript_tree {
namespace {

// One row of a case as the host writes it. `kept` lists the uuids a Boundary row keeps, and
// `kept_head`/`kept_tail` name the two ends of a kept stretch instead. The cases set these three
// only on Boundary rows; all other rows leave them at their defaults.
struct R {
  const char* uuid;
  const char* parent;  // null: a root
  Kind kind = Kind::Other;
  std::vector<std::string> kept = {};
  // A null head or tail leaves the Row's own field as constructed, so a case that lists `kept`
  // never also names a stretch.
  const char* kept_head = nullptr;
  const char* kept_tail = nullptr;
};

// Builds a Row from a uuid, a parent and a kind. The parent is assigned only when non-null, so a
// root row keeps whatever parent a default Row has.
Row row_of(const char* uuid, const char* parent, Kind kind) {
  Row row;
  row.uuid = uuid;
  if (parent != nullptr) row.parent = parent;
  row.kind = kind;
  return row;
}

// Adds the rows in the vector's order, which is the host's writing order, newest last. Several
// cases rely on that order. In "a row given twice keeps its first place", the second `h1` comes
// later and must not move the first.
Tree tree_of(const std::vector<R>& rows) {
  Tree tree;
  for (const auto& r : rows) {
    Row row = row_of(r.uuid, r.parent, r.kind);
    row.kept = r.kept;
    if (r.kept_head != nullptr) row.kept_head = r.kept_head;
    if (r.kept_tail != nullptr) row.kept_tail = r.kept_tail;
    tree.add(std::move(row));
  }
  return tree;
}

// Aliases of one letter keep each case's rows on one line: A answer, H hook row (Attachment), B
// compaction boundary, P prompt, T tool result.
constexpr Kind A = Kind::Answer;
constexpr Kind H = Kind::Attachment;
constexpr Kind B = Kind::Boundary;
constexpr Kind P = Kind::Prompt;
constexpr Kind T = Kind::Result;

// Each case builds a fresh tree and checks only the uuids it lists. Rows it does not list are left
// unchecked. For example, in "a prompt withdrawn before the answer", `u1` and `u2` both name `a0`.
// Once `u2` has its answer `a2`, `u1` and its hook row `h1` stand Left, while `a0` and `u2` stand
// Read.
TEST(TranscriptTree, EachRowStandsWhereTheConversationGoesOn) {
  struct Case {
    const char* what;
    std::vector<R> rows;
    std::vector<std::pair<const char*, Standing>> want;
  };
  // Edge cases sit at the end. A uuid never added reads Unknown. Parents that name each other
  // (`x`↔`y`) still give `x` a standing (Unread) rather than walking forever. A row whose parent
  // was never read and is not the branch's first missing parent reads Unknown.
  const Case cases[] = {
      {"a prompt's hook row, answered",
       {{"u1", nullptr, P}, {"h1", "u1", H}, {"a1", "h1", A}},
       {{"h1", Standing::Read}, {"u1", Standing::Read}, {"a1", Standing::Unread}}},
      {"a prompt's hook row, nothing answered yet: it may still be withdrawn",
       {{"a0", nullptr, A}, {"u1", "a0", P}, {"h1", "u1", H}},
       {{"h1", Standing::Unread}, {"a0", Standing::Unread}}},
      {"a prompt withdrawn before the answer: the next prompt names its parent",
       {{"a0", nullptr, A}, {"u1", "a0", P}, {"h1", "u1", H}, {"u2", "a0", P}, {"a2", "u2", A}},
       {{"h1", Standing::Left}, {"u1", Standing::Left}, {"a0", Standing::Read}, {"u2", Standing::Read}}},
      {"the withdrawn prompt's next one, not yet answered",
       {{"a0", nullptr, A}, {"u1", "a0", P}, {"h1", "u1", H}, {"u2", "a0", P}},
       {{"h1", Standing::Left}, {"u2", Standing::Unread}}},
      {"an answer interrupted as it streamed keeps what came before it",
       {{"u1", nullptr, P}, {"h1", "u1", H}, {"a1", "h1", A}, {"i1", "a1"}, {"u2", "i1", P}},
       {{"h1", Standing::Read}}},
      {"a tool call's hook rows hang beside its result",
       {{"a1", nullptr, A}, {"h1", "a1", H}, {"h2", "h1", H}, {"r1", "a1", T}, {"a2", "r1", A}},
       {{"h1", Standing::Read}, {"h2", Standing::Read}, {"r1", Standing::Read}}},
      {"a tool call's hook rows before the answer to its result",
       {{"a1", nullptr, A}, {"h1", "a1", H}, {"h2", "h1", H}, {"r1", "a1", T}},
       {{"h1", Standing::Unread}, {"h2", Standing::Unread}}},
      {"a hook row that hangs off a user row off the branch is not beside it",
       {{"a0", nullptr, A}, {"u1", "a0", P}, {"h1", "u1", H}, {"h3", "a0", H}, {"u2", "a0", P}, {"a2", "u2", A}},
       {{"h1", Standing::Left}, {"h3", Standing::Read}}},
      {"a compaction keeps the rows it lists, and only those",
       {{"u1", nullptr, P},
        {"p1", "u1", H},
        {"a1", "p1", A},
        {"h2", "a1", H},
        {"r1", "a1", T},
        {"b", nullptr, B, {"a1", "h2", "r1"}},
        {"s", "b"},
        {"a2", "s", A}},
       {{"p1", Standing::Left}, {"h2", Standing::Read}, {"r1", Standing::Read}, {"u1", Standing::Left}}},
      {"a compaction that names only its kept stretch: what hangs off it is kept too",
       {{"u1", nullptr, P},
        {"p1", "u1", H},
        {"a1", "p1", A},
        {"h2", "a1", H},
        {"r1", "a1", T},
        {"b", nullptr, B, {}, "a1", "r1"},
        {"s", "b"}},
       {{"p1", Standing::Left}, {"h2", Standing::Read}, {"r1", Standing::Read}}},
      {"an earlier compaction counts for nothing once a later one came",
       {{"u1", nullptr, P},
        {"p1", "u1", H},
        {"b1", nullptr, B, {"u1", "p1"}},
        {"s1", "b1"},
        {"b2", nullptr, B},
        {"s2", "b2"},
        {"a2", "s2", A}},
       {{"p1", Standing::Left}, {"s1", Standing::Left}, {"s2", Standing::Read}}},
      {"rows read from the middle of the file: the branch's first parent not read is on it",
       {{"h1", "a1", H}, {"r1", "a1", T}, {"a2", "r1", A}},
       {{"h1", Standing::Read}}},
      {"and a row that hangs off another parent not read shows nothing: the other call of the answer",
       {{"h1", "z1", H}, {"r1", "a1", T}, {"a2", "r1", A}},
       {{"h1", Standing::Unknown}}},
      {"a row never read", {{"u1", nullptr, P}}, {{"nowhere", Standing::Unknown}}},
      {"parents that loop end the walk", {{"x", "y", H}, {"y", "x", H}, {"z", "y"}}, {{"x", Standing::Unread}}},
      {"a row given twice keeps its first place",
       {{"u1", nullptr, P}, {"h1", "u1", H}, {"a1", "h1", A}, {"h1", "nowhere", H}},
       {{"h1", Standing::Read}}},
  };
  // The failure message carries the case's text and the uuid, so a failed expectation names the
  // exact row and case.
  for (const auto& c : cases) {
    const Tree tree = tree_of(c.rows);
    for (const auto& [uuid, standing] : c.want) EXPECT_EQ(tree.standing(uuid), standing) << c.what << ": " << uuid;
  }
}

// One answer of several tool calls, as the host writes it: one `assistant`
// row a call, all of one API message, each naming the one before; each
// call's result names its own row, its hook rows that row, another call's
// row or another call's result; the next answer names one of the results.
// Every row of the answer is in the model's context.
struct M {
  // A row of one answer. `message` names the API message the row belongs to. All call rows of one
  // answer share it ("m1"), and the next answer has a new one.
  const char* uuid;
  const char* parent;
  Kind kind = Kind::Other;
  const char* message = "";
};

// Same as `tree_of`, but it sets each row's message rather than the compaction fields.
Tree answer_tree(const std::vector<M>& rows) {
  Tree tree;
  for (const auto& r : rows) {
    Row row = row_of(r.uuid, r.parent, r.kind);
    row.message = r.message;
    tree.add(std::move(row));
  }
  return tree;
}

// Every case starts from the prompt `u1` and the two call rows `c1` and `c2` of message m1, where
// `c2` names `c1`. The hook rows and results that follow may hang off any call's row or result.
// For example, in the first case `k1` hangs off `r2` and the next answer `a2` names `r1`, yet
// `k1`, `k2`, `r2` and `c2` all stand Read.
TEST(TranscriptTree, EveryCallOfOneAnswerIsInTheContext) {
  struct Case {
    const char* what;
    std::vector<M> rows;
    std::vector<std::pair<const char*, Standing>> want;
  };
  // The prompt and its answer's two calls, as every case begins.
  const std::vector<M> calls = {
      {"u1", nullptr, P}, {"c1", "u1", A, "m1"}, {"c2", "c1", A, "m1"}};
  // Copies the shared prefix and appends the case's own rows, so each case's table holds only what
  // differs.
  const auto with = [&](std::vector<M> more) {
    std::vector<M> rows = calls;
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  };
  // Read the cases by their evidence. Rows stay Unread until an answer with a new message follows
  // them, and stand Left when a later prompt or a different answer names an earlier parent. For
  // example, `x1` answers `u1` with message m9, not m1, so `k2` under `c2` stands Left.
  const Case cases[] = {
      {"two calls: the second call's hook rows hang off its row, off the chain",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"k1", "r2", H}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}}),
       {{"k2", Standing::Read}, {"k1", Standing::Read}, {"r2", Standing::Read}, {"c2", Standing::Read}}},
      {"two calls, the first call's hooks finishing first",
       with({{"k1", "c1", H}, {"r1", "c1", T}, {"k2", "r1", H}, {"r2", "c2", T}, {"a2", "r1", A, "m2"}}),
       {{"k1", Standing::Read}, {"k2", Standing::Read}}},
      {"two calls, before the next answer: read by no request yet",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"k1", "r2", H}, {"r1", "c1", T}}),
       {{"k2", Standing::Unread}, {"k1", Standing::Unread}}},
      {"the second call of the answer is not an answer after the first's rows",
       with({{"k1", "c1", H}, {"r2", "c2", T}}),
       {{"k1", Standing::Unread}}},
      {"three calls, the last one's hook rows off the third row",
       with({{"c3", "c2", A, "m1"}, {"k3", "c3", H}, {"r3", "c3", T}, {"r2", "c2", T}, {"r1", "c1", T},
             {"a2", "r1", A, "m2"}}),
       {{"k3", Standing::Read}, {"r3", Standing::Read}}},
      {"three calls, a hook row off another call's result",
       with({{"c3", "c2", A, "m1"}, {"r3", "c3", T}, {"k1", "r3", H}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}}),
       {{"k1", Standing::Read}}},
      {"Escape in the second call: the first's rows wait for the next answer",
       with({{"k1", "c1", H}, {"r1", "c1", T}, {"r2", "c2", T}, {"i2", "r2"}, {"u3", "i2", P}}),
       {{"k1", Standing::Unread}}},
      {"and are read once it came",
       with({{"k1", "c1", H}, {"r1", "c1", T}, {"r2", "c2", T}, {"i2", "r2"}, {"u3", "i2", P}, {"a3", "u3", A, "m3"}}),
       {{"k1", Standing::Read}}},
      {"the whole answer withdrawn by a rewind to its prompt",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}, {"u3", nullptr, P},
             {"a3", "u3", A, "m3"}}),
       {{"k2", Standing::Left}, {"c1", Standing::Left}}},
      {"a rewind to a later prompt keeps the answer before it",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}, {"u3", "a2", P},
             {"h3", "u3", H}, {"a3", "h3", A, "m3"}, {"u4", "a2", P}, {"a4", "u4", A, "m4"}}),
       {{"k2", Standing::Read}, {"h3", Standing::Left}}},
      // As measured: a call's hook rows and result are written together once
      // it finished, the hook rows naming the row written just before them
      // (the answer's last call row, or the result written before), and the
      // next answer names the result written last.
      {"measured: two calls one after the other",
       with({{"k1", "c2", H}, {"r1", "c1", T}, {"k2", "r1", H}, {"r2", "c2", T}, {"a2", "r2", A, "m2"}}),
       {{"k1", Standing::Read}, {"r1", Standing::Read}, {"k2", Standing::Read}}},
      {"measured: side by side, the first call's hook slow",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"k1", "r2", H}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}}),
       {{"k1", Standing::Read}, {"k2", Standing::Read}, {"r2", Standing::Read}}},
      {"measured: three calls finishing first, third, second",
       with({{"c3", "c2", A, "m1"}, {"k1", "c3", H}, {"r1", "c1", T}, {"k3", "r1", H}, {"r3", "c3", T},
             {"k2", "r3", H}, {"r2", "c2", T}, {"a2", "r2", A, "m2"}}),
       {{"k1", Standing::Read}, {"k2", Standing::Read}, {"k3", Standing::Read}, {"r3", Standing::Read}}},
      {"measured: Escape in the first of two side by side, the second done",
       with({{"k2", "c2", H}, {"r2", "c2", T}, {"r1", "c1", T}, {"i1", "r1"}, {"u3", "i1", P}}),
       {{"k2", Standing::Unread}}},
      {"measured: Escape in the second of two one after the other",
       with({{"k1", "c2", H}, {"r1", "c1", T}, {"r2", "c2", T}, {"i2", "r2"}, {"u3", "i2", P},
             {"a3", "u3", A, "m3"}}),
       {{"k1", Standing::Read}, {"r1", Standing::Read}}},
      {"a later prompt off a call row leaves the calls after it",
       with({{"k2", "c2", H}, {"u3", "c1", P}}),
       {{"k2", Standing::Left}, {"c2", Standing::Left}}},
      {"another answer in place of the calls' is evidence",
       with({{"k2", "c2", H}, {"x1", "u1", A, "m9"}}),
       {{"k2", Standing::Left}}},
      {"a row off a user row the chain passed by shows nothing",
       with({{"q1", "c2"}, {"k2", "q1", H}, {"r1", "c1", T}, {"a2", "r1", A, "m2"}}),
       {{"k2", Standing::Read}}},
  };
  // Each case builds its own tree from the full row list. No state carries over between cases.
  for (const auto& c : cases) {
    const Tree tree = answer_tree(c.rows);
    for (const auto& [uuid, standing] : c.want) EXPECT_EQ(tree.standing(uuid), standing) << c.what << ": " << uuid;
  }
}

// A split message given at two prompts, then a rewind: a part's rows stand
// Left only once a later prompt names the parent of a prompt before them.
TEST(TranscriptTree, ARewindLeavesThePartsAfterItsPrompt) {
  // Two parts of a split message, chained `a0`→`u1`→`h1`→`a1`→`u2`→`h2`→`a2`. Each prompt has its
  // hook row and its answer.
  const std::vector<M> parts = {{"a0", nullptr, A, "m0"}, {"u1", "a0", P},         {"h1", "u1", H},
                                {"a1", "h1", A, "m1"},    {"u2", "a1", P},         {"h2", "u2", H},
                                {"a2", "h2", A, "m2"}};
  // `after` holds the rows appended once both parts were answered.
  struct Case {
    const char* what;
    std::vector<M> after;
    std::vector<std::pair<const char*, Standing>> want;
  };
  // In "rewound to between the parts", `u3` names `a1`, the parent of `u2`. So `h2` after that
  // prompt stands Left while `h1` before it stays Read. With no rows after, nothing is Left.
  const Case cases[] = {
      {"no rewind (or the next prompt's hook, before its row)", {}, {{"h1", Standing::Read}, {"h2", Standing::Read}}},
      {"rewound to before the first part", {{"u3", "a0", P}}, {{"h1", Standing::Left}, {"h2", Standing::Left}}},
      {"rewound to between the parts",
       {{"u3", "a1", P}, {"a3", "u3", A, "m3"}},
       {{"h1", Standing::Read}, {"h2", Standing::Left}}},
      {"a part given again after the rewind, not yet answered",
       {{"u3", "a0", P}, {"h3", "u3", H}},
       {{"h1", Standing::Left}, {"h3", Standing::Unread}}},
  };
  // Each case starts from a copy of `parts`, so the cases do not affect one another.
  for (const auto& c : cases) {
    std::vector<M> rows = parts;
    rows.insert(rows.end(), c.after.begin(), c.after.end());
    const Tree tree = answer_tree(rows);
    for (const auto& [uuid, standing] : c.want) EXPECT_EQ(tree.standing(uuid), standing) << c.what << ": " << uuid;
  }
}

}  // namespace
}  // namespace vesk::transcript_tree
