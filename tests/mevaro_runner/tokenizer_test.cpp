// Loading the model's tokenizer: ids exactly as the file's vocabulary gives
// them, whatever truncation or padding the file configures.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/temp_dir.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ruxa.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(LoadTokenizer, EncodesExactlyTheTextsOwnTokens) {
  // The padded file asks for truncation to 2 and padding to 16 ids.
  for (const char* file : {"wordlevel.tokenizer.json", "wordlevel-padded.tokenizer.json"}) {
    auto t = onnx::load_tokenizer(test::fixture(file));
    ASSERT_TRUE(t.ok()) << file << ": " << t.error().to_string();
    const ruxa::Tokenizer& encoder = *t;
    auto ids = encoder.encode("pick one [MASK] nowhere");
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    EXPECT_EQ(*ids, (Ids{14, 15, 4, 1})) << file;
    auto empty = encoder.encode("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, Ids{}) << file;
  }
}

TEST(LoadTokenizer, FailuresNameThePath) {
  tovra::test::TempDir dir;
  const auto bad = dir / "bad.tokenizer.json";
  std::ofstream(bad) << "{\"model\": ";
  auto t = onnx::load_tokenizer(bad);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), Error::Kind::Model);
  EXPECT_EQ(t.error().message().rfind(bad.string() + ": ", 0), 0u) << t.error().message();
  EXPECT_GT(t.error().message().size(), bad.string().size() + 2);
}

}  // namespace
}  // namespace mevaro_runner
