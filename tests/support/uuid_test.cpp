/*
 * Checks reading, writing, generating and ordering of UUIDs. Accepted spellings must all print as
 * the lower-case hyphenated form, and refused texts are checked both for giving no value and, for
 * a selection, for the exact message parse_error() returns. Random values are read back through
 * the same parser.
 */
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/uuid.h"

namespace tovra {
namespace {

TEST(Uuid, ReadsEveryStandardFormInEitherCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    const auto u = Uuid::parse(form);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST(Uuid, RefusesOtherTexts) {
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // short
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",   // trailing space
      "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens misplaced
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the digits-only form
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "g7e55044-10b1-426f-9247-bb680e5fe0c8",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
  // Without hyphens the text is judged as the digits-only form, by total length; with hyphens, by
  // group count and then by group length.
  EXPECT_EQ(Uuid::parse_error("67e5504410b1"), "invalid length: expected length 32 for simple format, found 12");
  EXPECT_EQ(Uuid::parse_error("67e55044-10b1-426f-9247"), "invalid group count: expected 5, found 4");
  // Groups are numbered from 0 in the message, so group 4 is the fifth and last.
  EXPECT_EQ(Uuid::parse_error("67e55044-10b1-426f-9247-bb680e5fe0c"),
            "invalid group length in group 4: expected 12, found 11");
}

// A bad character is reported ahead of a wrong length: "67e5\x01" is also too short. Positions
// count from 1 and include an opening brace, so the x in "{x}" is at 2.
TEST(Uuid, ParseErrorsNameTheRealFault) {
  const struct {
    const char *text, *message;
  } cases[] = {
      // Braces and the URN prefix wrap only the hyphenated form, so 32 digits
      // there are one group, not a simple UUID of the wrong length.
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"67e5504410b1426f9247bb680e5fe0c8ab", "invalid length: expected length 32 for simple format, found 34"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xC3\xA9` at 36"},
      {"67e5\x01",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\\x01` at 5"},
      {"{x}", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uuid::parse_error(c.text), c.message) << c.text;
}

TEST(Uuid, RandomV4HasVersionAndVariant) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::random_v4();
    const std::string s = u.to_string();
    // The version digit opens the third group, at index 8 + 1 + 4 + 1 = 14. The variant digit
    // opens the fourth, at 19; its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(u);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 100 means a broken generator and not
  // bad luck.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, OrdersByBytes) {
  // The two differ in the last and the first byte, so a sorts lower only if the first byte weighs
  // most.
  const auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const auto b = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_FALSE(a.is_nil());
}

}  // namespace
}  // namespace tovra
