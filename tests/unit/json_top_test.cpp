// The top-level fields of a JSON object read as its text goes by: the same
// fields whatever the pieces it comes in, nested values and strings that
// hold what looks like a key passed over, a value past its bound kept as
// nothing readable, and no field from text that is not one whole object.
#include "common/json_top.hpp"

#include <string>
#include <vector>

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

// The fields read in every size of pieces are those wanted.
void expect_fields(Fields& f, const std::string& text, bool whole, const std::vector<Want>& want, const char* what) {
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    read(f, text, piece);
    EXPECT_EQ(f.whole(), whole) << what << " in pieces of " << piece;
    for (const auto& w : want) {
      const Value* v = f.get(w.key);
      ASSERT_EQ(v != nullptr, w.kind.has_value()) << what << ": " << w.key << " in pieces of " << piece;
      if (v == nullptr) continue;
      EXPECT_EQ(v->kind, *w.kind) << what << ": " << w.key;
      EXPECT_EQ(v->text, w.text) << what << ": " << w.key;
    }
  }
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
    Fields f({"uuid", "parentUuid", "type", "isSidechain", "n"}, 40);
    expect_fields(f, c.text, c.whole, c.want, c.what);
  }
}

// A row of many megabytes (a pasted prompt, a tool's output) still gives its
// fields, read after it.
// A key may name a field one object down ("message.id"): only there, in the
// object at that top-level key, never deeper nor in an array.
TEST(JsonTop, AFieldOneObjectDown) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"an answer's message id",
       R"({"parentUuid":"p","message":{"model":"m","id":"msg_1","content":[{"id":"toolu_1"}]},"uuid":"u"})",
       {{"message.id", Kind::String, "msg_1"}, {"message", Kind::Other, ""}, {"uuid", Kind::String, "u"}}},
      {"deeper ids are not it", R"({"message":{"content":[{"id":"toolu_1"}],"inner":{"id":"x"}}})",
       {{"message.id", std::nullopt, ""}}},
      {"an array at the key holds none", R"({"message":[{"id":"x"}]})", {{"message.id", std::nullopt, ""}}},
      {"another top key's id is not it", R"({"other":{"id":"x"},"message":{"role":"user"}})",
       {{"message.id", std::nullopt, ""}}},
      {"an id that is an object", R"({"message":{"id":{"id":"x"}},"uuid":"u"})",
       {{"message.id", Kind::Other, ""}, {"uuid", Kind::String, "u"}}},
      {"a top-level key with a dot is not one down", R"({"message":{"id":"down"},"message.id":"top"})",
       {{"message.id", Kind::String, "down"}}},
  };
  for (const auto& c : cases) {
    Fields f({"uuid", "message", "message.id"}, 40);
    expect_fields(f, c.text, true, c.want, c.what);
  }
}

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
