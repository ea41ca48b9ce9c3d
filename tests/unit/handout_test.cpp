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

size_t json_reply_size(std::string_view block) { return hook_reply::context_json("PreToolUse", block).size() + 1; }

bool fits_json(std::string_view block) { return json_reply_size(block) <= hook_reply::MAX_OUTPUT_BYTES; }
bool fits_text(std::string_view block) { return block.size() + 1 <= hook_reply::MAX_OUTPUT_BYTES; }

std::string line_of(const spool::SpoolRow& row) { return envelope::render_event_line("p", spool::message_of(row)); }

// The blocks of a run of hooks, each going through, and what they gave.
struct Handed {
  std::vector<std::string> blocks;
  test::BlockReader read;
};

Handed hand_out_all(std::vector<spool::SpoolRow> rows, const Fits& fits) {
  Handed handed;
  std::optional<Progress> progress;
  for (int hook = 0; !rows.empty() && hook < 1000; ++hook) {
    const Block block = compose("p", rows, static_cast<int64_t>(rows.size()), progress, "", fits);
    EXPECT_FALSE(block.text.empty());
    if (block.text.empty()) break;
    handed.blocks.push_back(block.text);
    handed.read.add(block.text);
    progress = block.progress;
    std::erase_if(rows, [&](const auto& r) { return std::count(block.done.begin(), block.done.end(), r.id) != 0; });
  }
  return handed;
}

std::vector<spool::SpoolRow> rows_of(const std::vector<std::string>& bodies) {
  std::vector<spool::SpoolRow> rows;
  for (size_t i = 0; i < bodies.size(); ++i) rows.push_back({static_cast<int64_t>(i + 1), "bob", bodies[i], 0});
  return rows;
}

TEST(Handout, EveryMessageOnceInOrderAndEveryBlockWithinTheLimit) {
  std::vector<std::string> small(30, std::string(400, 's'));
  for (size_t i = 0; i < small.size(); ++i) small[i].replace(0, 3, std::to_string(100 + i));
  std::string mixed;  // escapes, line breaks, quotes and multi-byte text
  while (mixed.size() < 30000) mixed += "a<b>&\"q\"\n\xc3\xa9\xf0\x9f\x98\x80\x01 ";
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
  };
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
      EXPECT_EQ(handed.read.lines(), want) << c.what << " " << form;
      for (const auto& block : handed.blocks) {
        EXPECT_TRUE(fits(block)) << c.what << " " << form << ": " << block.size();
        EXPECT_TRUE(utf8::is_valid(block)) << c.what << ": a part cut inside a UTF-8 sequence";
      }
    }
  }
}

TEST(Handout, PartsAreNumberedAndTheLastLineCountsWhatWaits) {
  const auto rows = rows_of({std::string(20000, 'x'), "next", "last"});
  Block block = compose("p", rows, 3, std::nullopt, "", fits_json);
  EXPECT_NE(block.text.find("<vesk_message_part n=\"1\" of=\"3\">"), std::string::npos) << block.text;
  EXPECT_TRUE(block.text.ends_with("</vesk_messages>\n2 more messages wait and come with the next hooks."));
  EXPECT_EQ(block.done, std::vector<int64_t>{});
  ASSERT_TRUE(block.progress);
  EXPECT_EQ(block.progress->row, 1);
  EXPECT_EQ(block.progress->next, 2u);
  EXPECT_EQ(block.progress->of, 3u);
  EXPECT_TRUE(resumable(*block.progress)) << "the next part begins in the body";

  block = compose("p", rows, 3, Progress{1, 3}, "t1", fits_json);
  EXPECT_TRUE(block.text.starts_with("<vesk_messages handout=\"t1\">\n<vesk_message_part n=\"3\" of=\"3\">"));
  EXPECT_NE(block.text.find(">next</EVENT>\n<EVENT"), std::string::npos) << "whole messages follow a last part";
  EXPECT_EQ(block.done, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(block.progress);
  EXPECT_TRUE(block.text.ends_with("</vesk_messages>"));

  // A message that fits an empty hook waits rather than being split.
  const auto two = rows_of({std::string(5000, 'a'), std::string(5000, 'b')});
  block = compose("p", two, 2, std::nullopt, "", fits_text);
  EXPECT_EQ(block.done, std::vector<int64_t>{1});
  EXPECT_TRUE(block.text.ends_with("\n1 more message waits and comes with the next hook.")) << block.text;
  // Progress for a row that is no longer the oldest is stale: start afresh.
  block = compose("p", two, 2, Progress{9, 2}, "", fits_text);
  EXPECT_EQ(block.done, std::vector<int64_t>{1});
}

TEST(Handout, PartsNeverCutASequenceOrAnEscapeAndStayWithinTheirCost) {
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string line;
    size_t capacity;
  };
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
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : c.line.size();
      ASSERT_LT(starts[i], end) << c.line;
      const std::string part = c.line.substr(starts[i], end - starts[i]);
      EXPECT_LE(hook_reply::worst_case_bytes(part), c.capacity) << c.line << " part " << i;
      if (utf8::is_valid(c.line)) EXPECT_TRUE(utf8::is_valid(part)) << c.line << " part " << i;
      EXPECT_FALSE(part.ends_with("&") || part.ends_with("&quot") || part.ends_with("<b") || part.ends_with("&am"))
          << part;
      joined += part;
    }
    EXPECT_EQ(joined, c.line);
  }
}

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
