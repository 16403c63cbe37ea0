// Randomised input for the JSON reader: whatever the bytes, parsing either
// succeeds within the nesting limit or fails with a positioned message.
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/json.h"

namespace tovra::json {
namespace {

// Scalars count 0 and an empty container counts 1, so [[0]] gives 2; that is the scale on which
// kMaxDepth is compared.
int depth_of(const Value& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

// Reads the same bytes through Document and through parse, which must agree. Just Error is caught,
// so an exception of another type escapes and fails the calling test.
void check(const std::string& text) {
  try {
    const Document doc(text);
    EXPECT_LE(depth_of(doc.value()), kMaxDepth);
    EXPECT_EQ(doc.value(), parse(text));
  } catch (const Error& e) {
    EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
  }
}

TEST(JsonFuzz, RandomBytesNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const std::string alphabet = "{}[],:\"\\ntrufalse0123456789-+.eE \t\r\nu\xC3\xA9\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = int(rng() % 40);
    for (int i = 0; i < len; ++i)
      text += (rng() % 8 == 0) ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
    check(text);
  }
}

TEST(JsonFuzz, RandomDeepNestingStopsAtTheLimit) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Depths run from 100 to 159, on both sides of the limit of 127.
    const int depth = 100 + int(rng() % 60);
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      if (rng() % 2) {
        open += "[";
        // Closers go in at the front, so the bracket opened last is closed first.
        close.insert(close.begin(), ']');
      } else {
        open += "{\"k\":";
        close.insert(close.begin(), '}');
      }
    }
    const std::string text = open + "0" + close;
    if (depth <= kMaxDepth) {
      EXPECT_EQ(depth_of(parse(text)), depth);
    } else {
      try {
        parse(text);
        ADD_FAILURE() << "nesting of " << depth << " accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("recursion limit exceeded", 0), 0u) << e.message();
      }
    }
  }
}

}  // namespace
}  // namespace tovra::json
