// JSON walked as it streams by: the same verdict as the reader of whole
// documents wherever the pieces are cut, the events in the order of the
// text, a string's bytes decoded, and a nesting cap and a key's length that
// bound what it holds.
#include "common/json_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json_file.hpp"

namespace vesk::json_stream {
namespace {

// Writes each event down: {, }, [, ], k:<key> (k:- when cut), "<text>", 0.
class Trace final : public Reader {
 public:
  std::string events;
  std::vector<bool> objects;

  void open(bool object) override {
    objects.push_back(object);
    events += object ? "{" : "[";
  }
  void close() override {
    events += objects.back() ? "}" : "]";
    objects.pop_back();
  }
  void key(std::optional<std::string_view> name) override { events += "k:" + std::string(name.value_or("-")) + " "; }
  void text_begin() override { events += "\""; }
  void text(std::string_view bytes) override { events += bytes; }
  void text_end() override { events += "\" "; }
  void scalar(Scalar kind) override {
    events += kind == Scalar::Number ? "0 " : kind == Scalar::True ? "t " : kind == Scalar::False ? "f " : "n ";
  }
};

// The verdict and the events of a text fed in two pieces cut at `cut`.
std::pair<bool, std::string> walk(std::string_view text, size_t cut, size_t depth = json_file::MAX_DEPTH) {
  Trace trace;
  Walker walker(trace, depth);
  const bool fed = walker.feed(text.substr(0, cut)) && walker.feed(text.substr(cut));
  return {walker.finish() && fed, trace.events};
}

TEST(JsonStream, TakesWhatTheWholeDocumentReaderTakesWhereverThePiecesAreCut) {
  const std::string texts[] = {
      R"({"type":"user","message":{"role":"user","content":"hi"}})",
      R"( [1, -0, 2.5e+3, 0.1E-2, true, false, null, "", {}, []] )",
      R"({"a":{"b":[{"c":"\u00e9\ud83d\ude00\n\t\"\\\/"}]}})",
      "\"caf\xC3\xA9\"",
      "0",
      "-12",
      // refused
      "",
      "   ",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({1:2})",
      R"([01])",
      R"([1.])",
      R"([.5])",
      R"([1e])",
      R"([-])",
      R"([tru])",
      R"([nulls])",
      R"(["a" "b"])",
      R"({"a":1}})",
      R"([1]])",
      R"({"a":[1}])",
      "\"tab\there\"",
      R"("\x")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\u12G4")",
      "\"\xC3\"",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      R"({"a":1} {"b":2})",
      R"({"a":1)",
      R"("open)",
  };
  for (const std::string& text : texts) {
    const bool whole = json_file::parse(text).ok();
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(walk(text, cut).first, whole) << text << " cut at " << cut;
    }
  }
}

TEST(JsonStream, TellsTheEventsInTheOrderOfTheText) {
  const std::string text = R"({"type":"user","n":[1,{"x":null,"y":true,"z":false}],"c":"a\"b\u00e9"})";
  const std::string want = "{k:type \"user\" k:n [0 {k:x n k:y t k:z f }]k:c \"a\"b\xC3\xA9\" }";
  for (size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(walk(text, cut).second, want) << cut;
}

// Whatever the text holds, the walker holds at most the nesting cap and a
// key's first MAX_KEY bytes; a long string goes by in pieces.
TEST(JsonStream, HoldsNoMoreThanTheCapAndAKeysFirstBytes) {
  EXPECT_TRUE(walk(std::string(64, '[') + std::string(64, ']'), 0).first);
  EXPECT_FALSE(walk(std::string(65, '[') + std::string(65, ']'), 0).first) << "deeper than the cap";
  EXPECT_FALSE(walk(std::string(1000000, '['), 0).first);

  const std::string key(MAX_KEY, 'k');
  EXPECT_EQ(walk("{\"" + key + "\":1}", 0).second, "{k:" + key + " 0 }");
  EXPECT_EQ(walk("{\"" + key + "x\":1}", 0).second, "{k:- 0 }") << "a longer key is told as cut";

  struct Pieces final : Reader {
    size_t most = 0, bytes = 0;
    void open(bool) override {}
    void close() override {}
    void key(std::optional<std::string_view>) override {}
    void text_begin() override {}
    void text(std::string_view b) override {
      most = std::max(most, b.size());
      bytes += b.size();
    }
    void text_end() override {}
    void scalar(Scalar) override {}
  } pieces;
  Walker walker(pieces, json_file::MAX_DEPTH);
  const std::string text = "[\"" + std::string(1 << 20, 'x') + "\"]";
  EXPECT_TRUE(walker.feed(text));
  EXPECT_TRUE(walker.finish());
  EXPECT_EQ(pieces.bytes, size_t{1} << 20);
  EXPECT_LE(pieces.most, 8192u);
}

TEST(JsonStream, NothingMoreIsToldOnceTheTextIsNoJson) {
  Trace trace;
  Walker walker(trace, json_file::MAX_DEPTH);
  EXPECT_FALSE(walker.feed("[1,,"));
  EXPECT_FALSE(walker.feed(" \"more\"]"));
  EXPECT_FALSE(walker.finish());
  EXPECT_EQ(trace.events, "[0 ");
}

}  // namespace
}  // namespace vesk::json_stream
