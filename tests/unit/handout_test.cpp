// One hook's block of waiting messages: within the host's limit in either
// reply form, messages whole and in order while they fit, a message too
// large for one hook in parts that give back its event line byte for byte.
#include "hooks/handout.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "hooks/hook_reply.hpp"
#include "road/envelope.hpp"
#include "support/handout_blocks.hpp"

namespace vesk::handout {
namespace {

// The JSON form's cost: the reply a PreToolUse hook would print for this block, with one byte
// more, the same one byte fits_text adds to a plain block.
size_t json_reply_size(std::string_view block) { return hook_reply::context_json("PreToolUse", block).size() + 1; }

// A block fits when its reply plus that byte is at most hook_reply::MAX_OUTPUT_BYTES. JSON
// escaping can make a block that fits as text too large here, so every case runs under both
// predicates.
bool fits_json(std::string_view block) { return json_reply_size(block) <= hook_reply::MAX_OUTPUT_BYTES; }
bool fits_text(std::string_view block) { return block.size() + 1 <= hook_reply::MAX_OUTPUT_BYTES; }

// The whole event line a row renders to for perch "p". What a reader reassembles from blocks and
// parts is compared to this byte for byte.
std::string line_of(const spool::SpoolRow& row) { return envelope::render_event_line("p", spool::message_of(row)); }

// The blocks of a run of hooks, each going through, and what they gave.
struct Handed {
  // Each hook's block text in the order handed out, and a reader fed the same blocks that rebuilds
  // lines from whole messages and from parts.
  std::vector<std::string> blocks;
  test::BlockReader read;
};

// Simulates successive hooks. Each composes from the rows still waiting, with the progress the
// previous block left, and rows named in done are dropped. An empty block counts as a failure and
// ends the run, and the 1000-hook cap keeps a compose that never finishes a row from looping
// forever. rows is taken by value, so the caller's list is untouched.
Handed hand_out_all(std::vector<spool::SpoolRow> rows, const Fits& fits) {
  Handed handed;
  std::optional<Progress> progress;
  for (int hook = 0; !rows.empty() && hook < 1000; ++hook) {
    // The pending count is the rows still left, so the block's closing line counts what waits
    // behind it.
    const Block block = compose("p", rows, static_cast<int64_t>(rows.size()), progress, "", fits);
    EXPECT_FALSE(block.text.empty());
    if (block.text.empty()) break;
    handed.blocks.push_back(block.text);
    handed.read.add(block.text);
    // Progress carries a split message into the next hook. When it is empty, the next block starts
    // with whole messages.
    progress = block.progress;
    std::erase_if(rows, [&](const auto& r) { return std::count(block.done.begin(), block.done.end(), r.id) != 0; });
  }
  return handed;
}

std::vector<spool::SpoolRow> rows_of(const std::vector<std::string>& bodies) {
  std::vector<spool::SpoolRow> rows;
  // Ids run 1, 2, 3 in body order, all from "bob".
  for (size_t i = 0; i < bodies.size(); ++i) rows.push_back({static_cast<int64_t>(i + 1), "bob", bodies[i], 0});
  return rows;
}

TEST(Handout, EveryMessageOnceInOrderAndEveryBlockWithinTheLimit) {
  std::vector<std::string> small(30, std::string(400, 's'));
  // The first three bytes become 100 to 129, so the bodies differ and a message that is repeated
  // or reordered shows in the comparison.
  for (size_t i = 0; i < small.size(); ++i) small[i].replace(0, 3, std::to_string(100 + i));
  // The pattern repeats until the body reaches at least 30000 bytes, and it includes a control
  // byte that the JSON form must escape.
  std::string mixed;  // escapes, line breaks, quotes and multi-byte text
  while (mixed.size() < 30000) mixed += "a<b>&\"q\"\n\xc3\xa9\xf0\x9f\x98\x80\x01 ";
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
  };
  // The cases are many small messages filling several blocks whole, one message too large for any
  // hook, a large message between two small ones, and one a single byte over part_capacity(),
  // which must come out as exactly two parts.
  const Case cases[] = {
      {"thirty of 400 bytes", small},
      {"one of 30,000", {std::string(30000, 'x')}},
      {"small, large, small", {"before", mixed, "after"}},
      {"a large one that barely needs two parts", {std::string(part_capacity() + 1, 'y')}},
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.bodies);
    std::vector<std::string> want;
    for (const auto& row : rows) want.push_back(line_of(row));
    for (const auto& [form, fits] : {std::pair<const char*, Fits>{"json", fits_json}, {"text", fits_text}}) {
      const Handed handed = hand_out_all(rows, fits);
      // The reassembled lines must equal the whole lines in order: nothing lost, repeated or
      // reordered across hooks, and split messages joined back.
      EXPECT_EQ(handed.read.lines(), want) << c.what << " " << form;
      for (const auto& block : handed.blocks) {
        EXPECT_TRUE(fits(block)) << c.what << " " << form << ": " << block.size();
        EXPECT_TRUE(utf8::is_valid(block)) << c.what << ": a part cut inside a UTF-8 sequence";
      }
    }
  }
}

TEST(Handout, PartsAreNumberedAndTheLastLineCountsWhatWaits) {
  // The 20000-byte first row is too large for one JSON hook, and its line is cut into three parts.
  const auto rows = rows_of({std::string(20000, 'x'), "next", "last"});
  Block block = compose("p", rows, 3, std::nullopt, "", fits_json);
  EXPECT_NE(block.text.find("<vesk_message_part n=\"1\" of=\"3\">"), std::string::npos) << block.text;
  EXPECT_TRUE(block.text.ends_with("</vesk_messages>\n2 more messages wait and come with the next hooks."));
  // done is empty because row 1 is not finished while only its first part has gone out.
  EXPECT_EQ(block.done, std::vector<int64_t>{});
  ASSERT_TRUE(block.progress);
  EXPECT_EQ(block.progress->row, 1);
  EXPECT_EQ(block.progress->next, 2u);
  EXPECT_EQ(block.progress->of, 3u);
  EXPECT_TRUE(resumable(*block.progress)) << "the next part begins in the body";

  // Resuming at part 3 of 3 with handout tag "t1". The tag appears on the opening element, the
  // last part finishes row 1, and rows 2 and 3 then fit whole, so all three are done, no progress
  // is left and there is no waiting count.
  block = compose("p", rows, 3, Progress{1, 3}, "t1", fits_json);
  EXPECT_TRUE(block.text.starts_with("<vesk_messages handout=\"t1\">\n<vesk_message_part n=\"3\" of=\"3\">"));
  EXPECT_NE(block.text.find(">next</EVENT>\n<EVENT"), std::string::npos) << "whole messages follow a last part";
  EXPECT_EQ(block.done, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(block.progress);
  EXPECT_TRUE(block.text.ends_with("</vesk_messages>"));

  // A message that fits an empty hook waits rather than being split.
  const auto two = rows_of({std::string(5000, 'a'), std::string(5000, 'b')});
  // In text form the first 5000-byte message goes whole. The second would fit an empty hook, so it
  // waits instead of being split, and the closing line uses the singular.
  block = compose("p", two, 2, std::nullopt, "", fits_text);
  EXPECT_EQ(block.done, std::vector<int64_t>{1});
  EXPECT_TRUE(block.text.ends_with("\n1 more message waits and comes with the next hook.")) << block.text;
  // Progress for a row that is no longer the oldest is stale: start afresh.
  block = compose("p", two, 2, Progress{9, 2}, "", fits_text);
  // Progress{9, 2} names a row that is not the first, so it is ignored and the result matches a
  // fresh compose.
  EXPECT_EQ(block.done, std::vector<int64_t>{1});
}

// part_starts must give increasing starts from 0. Each part must be non-empty, cost at most the
// capacity in hook_reply::worst_case_bytes, keep UTF-8 whole where the line was valid, never end
// inside an entity or tag, and join back to the line.
TEST(Handout, PartsNeverCutASequenceOrAnEscapeAndStayWithinTheirCost) {
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string line;
    size_t capacity;
  };
  // The cases are seven ASCII bytes then two 4-byte emoji at capacity 9, entities and a tag at 6,
  // control bytes that JSON writes escaped at 7, and invalid bytes before a two-byte "é" at 3.
  const Case cases[] = {
      {std::string(7, 'a') + emoji + emoji, 9},
      {"ab&quot;cd<br>ef&amp;", 6},
      {std::string("\x01\x02\x03\x04"), 7},
      {std::string("\xff\xfe") + "\xc3\xa9", 3},
  };
  for (const auto& c : cases) {
    const auto starts = part_starts(c.line, c.capacity);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0u);
    std::string joined;
    for (size_t i = 0; i < starts.size(); ++i) {
      // A part runs to the next start, or to the line's end for the last one.
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : c.line.size();
      ASSERT_LT(starts[i], end) << c.line;
      const std::string part = c.line.substr(starts[i], end - starts[i]);
      EXPECT_LE(hook_reply::worst_case_bytes(part), c.capacity) << c.line << " part " << i;
      // Only checked for a valid line. The "\xff\xfe" case has no valid sequence to keep whole.
      if (utf8::is_valid(c.line)) EXPECT_TRUE(utf8::is_valid(part)) << c.line << " part " << i;
      // These are prefixes of the "&quot;", "&amp;" and "<br>" in the second case.
      EXPECT_FALSE(part.ends_with("&") || part.ends_with("&quot") || part.ends_with("<b") || part.ends_with("&am"))
          << part;
      joined += part;
    }
    EXPECT_EQ(joined, c.line);
  }
}

// The row as a hook reading it a slice at a time sees it, with every read it
// makes recorded.
struct SlicedRow {
  spool::SpoolRow row;
  // Logs every (at, n) request, so a test can bound how much of the body one hook pulls.
  std::vector<std::pair<size_t, size_t>> reads;  // (at, n)

  // The read callback returns body.substr(at, n), which stops at the body's end. A start equal to
  // the size gives an empty string, and only a start past the end gives nullopt. The callback
  // captures this, so the SlicedRow must outlive the slices it hands out.
  spool_take::RowSlices slices(int64_t pending) {
    spool_take::RowSlices out{row.id, row.from_id, row.body.size(), pending, nullptr};
    out.read = [this](size_t at, size_t n) -> std::optional<std::string> {
      reads.emplace_back(at, n);
      if (at > row.body.size()) return std::nullopt;
      return row.body.substr(at, n);
    };
    return out;
  }
};

// A split message's later parts, each rendered from a slice of its row, are
// the very parts its whole line gives, and no hook reads more of the row
// than one part can need.
TEST(Handout, ALaterPartReadsOnlyItsSliceAndIsThePartOfTheWholeLine) {
  std::string mixed;
  while (mixed.size() < 40000) mixed += "a<b>&\"q\"\n\xc3\xa9\xf0\x9f\x98\x80\x01 \xff";
  std::string envelope = "<EVENT type=\"msg\" from=\"bob\">";
  while (envelope.size() < 30000) envelope += "passed on &amp; kept<br>";
  envelope += "</EVENT>";
  struct Case {
    const char* what;
    std::string from;
    std::string body;
  };
  const Case cases[] = {
      {"quotes, six bytes each in the line", "bob", std::string(20000, '"')},
      {"escapes, line breaks, multi-byte and broken UTF-8", "bob", mixed},
      {"a whole envelope its sender may send, passed on as it is", "bob", envelope},
      {"an anonymous body that names its sender", "", "__REPLY_TO__:carol\n" + std::string(30000, 'z')},
      {"a sender name longer than a part", std::string(10000, 's'), std::string(20000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlicedRow sliced{{7, c.from, c.body, 0}, {}};
    const std::string line = line_of(sliced.row);
    // The parts that the whole line yields at part_capacity(). Every case is built to need at
    // least two.
    const size_t parts = part_starts(line, part_capacity()).size();
    ASSERT_GE(parts, 2u);
    test::BlockReader read;
    Block block = compose("p", {sliced.row}, 1, std::nullopt, "", fits_json);
    read.add(block.text);
    size_t resumed = 0;
    for (int hook = 0; block.progress && hook < 100; ++hook) {
      const Progress at = *block.progress;
      EXPECT_EQ(at.of, parts);
      // When the progress is resumable, the next part comes from compose_part reading slices. It
      // must equal what a full compose gives at the same progress, and no single read may exceed
      // part_capacity() plus 16 bytes. Otherwise, as can happen while a sender name longer than a
      // part is still being handed out, the whole row is composed again.
      if (resumable(at)) {
        // Cleared so that only this part's reads are checked.
        sliced.reads.clear();
        auto part = compose_part(sliced.slices(1), at, "", fits_json);
        ASSERT_TRUE(part) << "part " << at.next;
        block = std::move(*part);
        ++resumed;
        for (const auto& [from, n] : sliced.reads) EXPECT_LE(n, part_capacity() + 16) << "part " << at.next;
        EXPECT_EQ(block.text, compose("p", {sliced.row}, 1, at, "", fits_json).text) << "part " << at.next;
      } else {
        block = compose("p", {sliced.row}, 1, at, "", fits_json);
      }
      EXPECT_TRUE(fits_json(block.text));
      read.add(block.text);
    }
    EXPECT_FALSE(block.progress);
    EXPECT_EQ(block.done, std::vector<int64_t>{7});
    EXPECT_EQ(read.lines(), std::vector<std::string>{line});
    EXPECT_EQ(read.parts().size(), parts);
    // A sender name longer than a part can leave some later parts not resumable, so the count is
    // checked only when the name is shorter.
    if (c.from.size() < part_capacity()) EXPECT_EQ(resumed, parts - 1) << "every later part from a slice";
  }
}

// compose_part refuses progress the row cannot bear out. The cases are another row id, a body_at
// of 30001 past a 30000-byte body, a part claimed as the last while the line goes on, and a next
// part before the last while body_at leaves only 10 bytes. The untouched progress still succeeds,
// so each refusal comes from its edit.
TEST(Handout, AProgressTheRowDoesNotBearOutIsNotResumed) {
  SlicedRow sliced{{7, "bob", std::string(30000, 'x'), 0}, {}};
  const Block first = compose("p", {sliced.row}, 1, std::nullopt, "", fits_json);
  ASSERT_TRUE(first.progress && resumable(*first.progress));
  const Progress good = *first.progress;
  Progress other_row = good;
  other_row.row = 8;
  Progress past_the_end = good;
  past_the_end.body_at = 30001;
  Progress last_too_soon = good;
  last_too_soon.of = good.next;  // the line goes on past the part said to be the last
  Progress never_last = good;
  never_last.next = good.of - 1;
  never_last.body_at = 30000 - 10;  // the line ends within it
  for (const auto& [what, progress] : std::vector<std::pair<const char*, Progress>>{
           {"another row", other_row}, {"past the end", past_the_end}, {"last too soon", last_too_soon},
           {"never last", never_last}}) {
    EXPECT_FALSE(compose_part(sliced.slices(1), progress, "", fits_json)) << what;
  }
  EXPECT_TRUE(compose_part(sliced.slices(1), good, "", fits_json));
}

// worst_case_bytes must cover both the growth JSON escaping adds over an empty reply and the raw
// text size. The inputs span quotes, backslash, newline, tab, control bytes, DEL, multi-byte text
// and invalid bytes.
TEST(Handout, WorstCaseBytesBoundsBothForms) {
  for (const std::string text : {std::string("plain"), std::string("\"q\"\\\n\t"), std::string("\x01\x1f\x7f"),
                                 std::string("\xc3\xa9\xf0\x9f\x98\x80"), std::string("\xff\xc3(")}) {
    const std::string json = hook_reply::context_json("E", text);
    const std::string empty = hook_reply::context_json("E", "");
    EXPECT_LE(json.size() - empty.size(), hook_reply::worst_case_bytes(text)) << text;
    EXPECT_LE(text.size(), hook_reply::worst_case_bytes(text)) << text;
  }
}

}  // namespace
}  // namespace vesk::handout
