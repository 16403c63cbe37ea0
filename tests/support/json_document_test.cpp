#include <gtest/gtest.h>

#include "support/json.h"

namespace tovra::json {
namespace {

// Objects nested in an object that keeps growing after them: the records of
// each nested object (positions, keys given twice) must stay with it.
TEST(JsonDocument, NestedObjectsKeepTheirMembersWhileTheirParentGrows) {
  std::string text = R"({"a":{"k":1,"k":2})";
  for (int i = 0; i < 40; ++i) text += ",\"m" + std::to_string(i) + "\":{\"x\":" + std::to_string(i) + "}";
  text += "}";
  const Document doc(text);
  const auto a = doc.root().find("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->members().size(), 2u);  // both occurrences of "k"
  for (int i = 0; i < 40; ++i) {
    const auto m = doc.root().find("m" + std::to_string(i));
    ASSERT_TRUE(m);
    const auto members = m->members();
    ASSERT_EQ(members.size(), 1u) << i;
    EXPECT_EQ(members[0].key, "x");
    EXPECT_EQ(members[0].value.value(), i);
  }
}

}  // namespace
}  // namespace tovra::json
