/*
 * Checks the two id rules: agent ids must match the character rule of one to 64 characters, and
 * session ids must have the host's 8-4-4-4-12 hexadecimal shape in either letter case.
 * validate_agent_id returns an error only when it refuses an id.
 */
#include "common/id_validate.hpp"

#include <gtest/gtest.h>

namespace vesk::id_validate {
namespace {

TEST(AgentId, AcceptsOnlyTheRule) {
  const std::string x64(64, 'x');
  const std::vector<std::string> accepted = {"alpha", "alpha-1", "a_b_c", "A1", "velmo", "X-Y-Z-9",
                                             "-", "_", "-x", "--all", x64};
  // A falsy result means accepted; ids made only of dashes or underscores pass too.
  for (const auto& id : accepted) EXPECT_FALSE(validate_agent_id(id)) << id;

  std::vector<std::string> refused = {"", x64 + "x", "../x", "caf\xC3\xA9", "\xD9\xA3" "1", "a\xC3\xA9",
                                      std::string(33, 'x') + "\xC3\xA9" + std::string(30, 'x')};
  // The NUL is added on its own because a string literal would end there; each character stands
  // between two letters, so it alone breaks the rule.
  for (const char c : std::string("/\\ ;|&$`\"'.\n") + std::string(1, '\0')) {
    refused.push_back(std::string("a") + c + "b");
  }
  for (const auto& id : refused) {
    const auto err = validate_agent_id(id);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err->id, id);  // the whole text, whichever check refused it
  }
}

TEST(AgentId, RefusalText) {
  const auto err = validate_agent_id("a b");
  ASSERT_TRUE(err);
  // The message quotes the refused id and the rule it broke.
  EXPECT_EQ(err->message(), "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
  EXPECT_EQ(err->to_error().message, err->message());
}

TEST(UuidShape, OnlyTheHostsSessionIdForm) {
  for (const char* ok : {"12345678-1234-1234-1234-123456789012", "ABCDEF12-3456-7890-ABCD-EF0123456789",
                         "00000000-0000-0000-0000-000000000000", "abcdef12-3456-7890-abcd-ef0123456789"}) {
    EXPECT_TRUE(is_uuid_shape(ok)) << ok;
  }
  // Refused shapes include a last group one digit short or long, a moved dash, non-hex letters,
  // and path text in place of a group.
  for (const char* bad : {"", "12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123",
                          "123456781234-1234-1234-123456789012-", "12345678X1234-1234-1234-123456789012",
                          "123456789-234-1234-1234-123456789012", "ZZZZZZZZ-1234-1234-1234-123456789012",
                          "12345678-1234-1234-1234-12345678901G", "path/trav-1234-1234-1234-123456789012",
                          "../../../-1234-1234-1234-123456789012", "not-a-uuid"}) {
    EXPECT_FALSE(is_uuid_shape(bad)) << bad;
  }
}

}  // namespace
}  // namespace vesk::id_validate
