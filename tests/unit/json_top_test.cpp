// The top-level fields of a JSON object read as its text goes by: the same
// fields whatever the pieces it comes in, nested values and strings that
// hold what looks like a key passed over, a value past its bound kept as
// nothing readable, and no field from text that is not one whole object.
#include "common/json_top.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk::json_top {
namespace {

using Kind = Value::Kind;

struct Want {
  const char* key;
  std::optional<Kind> kind;  // none: absent
  const char* text;          // the decoded string, for a String
};

void read(Fields& f, std::string_view text, size_t piece) {
  f.reset();
  for (size_t at = 0; at < text.size(); at += piece) f.feed(text.substr(at, piece));
  f.finish();
}

TEST(JsonTop, TopLevelFieldsWhateverThePieces) {
  struct Case {
    const char* what;
    const char* text;
    bool whole;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"a host row",
       R"({"parentUuid":"p-1","isSidechain":false,"type":"user","message":{"content":"go on"},"uuid":"u-1"})",
       true,
       {{"parentUuid", Kind::String, "p-1"}, {"uuid", Kind::String, "u-1"}, {"isSidechain", Kind::False, ""},
        {"type", Kind::String, "user"}}},
      {"a root: null parent, white space around everything",
       " \n{ \"parentUuid\" : null ,\t\"uuid\":\"u\" , \"n\": 12 }\n", true,
       {{"parentUuid", Kind::Null, ""}, {"uuid", Kind::String, "u"}, {"n", Kind::Other, ""}}},
      {"keys inside nested values and strings are not the row's",
       R"({"message":{"uuid":"inner","content":[{"type":"text","text":"\"uuid\":\"fake\" } {"}]},"uuid":"outer"})", true,
       {{"uuid", Kind::String, "outer"}, {"type", std::nullopt, ""}}},
      {"escapes are decoded", R"({"type":"a\"b\\c\u00e9"})", true, {{"type", Kind::String, "a\"b\\c\xc3\xa9"}}},
      {"a value past its bound reads as no string",
       R"({"uuid":"0123456789012345678901234567890123456789-too-long","type":"x"})", true,
       {{"uuid", Kind::Other, ""}, {"type", Kind::String, "x"}}},
      {"the last of a key given twice", R"({"uuid":"a","uuid":"b"})", true, {{"uuid", Kind::String, "b"}}},
      {"cut short: nothing", R"({"uuid":"u","type":"us)", false, {{"uuid", std::nullopt, ""}}},
      {"not an object", R"(["uuid","u"])", false, {{"uuid", std::nullopt, ""}}},
      {"text after the object", R"({"uuid":"u"} {"uuid":"v"})", false, {{"uuid", std::nullopt, ""}}},
      {"an empty object", "{}", true, {{"uuid", std::nullopt, ""}}},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    Fields f({"uuid", "parentUuid", "type", "isSidechain", "n"}, 40);
    for (size_t piece = 1; piece <= text.size(); ++piece) {
      read(f, text, piece);
      EXPECT_EQ(f.whole(), c.whole) << c.what << " in pieces of " << piece;
      for (const auto& w : c.want) {
        const Value* v = f.get(w.key);
        ASSERT_EQ(v != nullptr, w.kind.has_value()) << c.what << ": " << w.key << " in pieces of " << piece;
        if (v == nullptr) continue;
        EXPECT_EQ(v->kind, *w.kind) << c.what << ": " << w.key;
        EXPECT_EQ(v->text, w.text) << c.what << ": " << w.key;
      }
    }
  }
}

// A row of many megabytes (a pasted prompt, a tool's output) still gives its
// fields, read after it.
TEST(JsonTop, AValueOfManyMegabytesIsPassedOver) {
  Fields f({"uuid"});
  f.feed(R"({"message":{"content":")");
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) f.feed(chunk);
  f.feed(R"("},"uuid":"u-big"})");
  f.finish();
  ASSERT_TRUE(f.whole());
  EXPECT_EQ(f.text("uuid"), std::optional<std::string_view>("u-big"));
}

}  // namespace
}  // namespace vesk::json_top
