// What the chat loop may show of the text generated so far: stop strings
// and their beginnings, and incomplete UTF-8 characters, are held back.
#include "yk_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ShimText, StopStringsAndTheirBeginningsAreHeldBack) {
  struct Case {
    std::string pending;
    std::vector<std::string> stops;
    size_t releasable;
    bool found;
  } cases[] = {
      {"Hello", {}, 5, false},
      {"Hello", {"</s>"}, 5, false},
      {"Hello</", {"</s>"}, 5, false},        // a stop that has only begun
      {"Hello<", {"</s>"}, 5, false},
      {"Hello</s> more", {"</s>"}, 5, true},  // the stop and all after it go
      {"</s>", {"</s>"}, 0, true},
      {"ab", {""}, 0, true},                  // an empty stop releases nothing
      {"x</s>y<", {"</s>", "<"}, 1, true},   // first occurrence of each, the earliest wins
      {"xy</", {"END", "</s>"}, 2, false},
      // Once a stop is found, later stops are looked for only whole.
      {"a<b>c</", {"<b>", "</s>"}, 1, true},
  };
  for (const Case& c : cases) {
    bool found = false;
    EXPECT_EQ(yk_text::releasable(c.pending, c.stops, found), c.releasable) << c.pending;
    EXPECT_EQ(found, c.found) << c.pending;
  }
}

TEST(ShimText, OnlyCompleteCharactersAreReleased) {
  const std::string cafe = "caf\xC3\xA9";
  EXPECT_EQ(yk_text::complete_utf8(cafe, cafe.size()), 5u);
  EXPECT_EQ(yk_text::complete_utf8(cafe, 4), 3u);      // cut by the limit
  EXPECT_EQ(yk_text::complete_utf8("ab\xE2\x82", 4), 2u);  // cut by the end
  EXPECT_EQ(yk_text::complete_utf8("", 0), 0u);
  EXPECT_THROW(yk_text::complete_utf8("a\xFF" "b", 3), std::runtime_error);
  try {
    yk_text::complete_utf8("\xC3(", 2);
    FAIL() << "an invalid sequence was released";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Local model produced invalid UTF-8");
  }
}

}  // namespace
