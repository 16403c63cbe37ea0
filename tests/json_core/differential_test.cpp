// Both strict JSON readers over one corpus: every test fixture and fuzz seed
// of the tree, every prefix of the small ones and some of the others (so
// that each fault is met at many places), must give the same decision, and
// the same message apart from the wording each reader keeps on purpose
// (agreement.h).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_core/agreement.h"

namespace json_core_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& dir : {fs::path(TOVRA_FIXTURES_DIR), fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      out.emplace_back(entry.path().string(), body.str());
    }
  }
  return out;
}

TEST(JsonReaders, AgreeOnEveryFixtureAndFuzzSeed) {
  const auto files = corpus();
  ASSERT_GT(files.size(), 100u);
  std::size_t texts = 0, accepted = 0;
  for (const auto& [name, body] : files) {
    // Every prefix of a small file, 16 spread over a larger one, then the whole.
    const std::size_t step = body.size() <= 1024 ? 1 : body.size() / 16;
    for (std::size_t n = 0; n <= body.size(); n = n < body.size() ? std::min(n + step, body.size()) : n + 1) {
      const std::string_view text = std::string_view(body).substr(0, n);
      ++texts;
      accepted += tovra_parse(text).ok;
      const std::string d = disagreement(text);
      EXPECT_EQ(d, "") << name << " (first " << text.size() << " bytes)";
      if (!d.empty()) return;
    }
  }
  // The corpus holds both accepted and refused texts.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(texts - accepted, 1000u);
}

// Where the readers' wording differs on purpose, each keeps its own text.
TEST(JsonReaders, KeepTheirOwnWordingWhereItDiffers) {
  struct Case {
    std::string text, tovra, decision;
  } cases[] = {
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7", "EOF while parsing an object at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6", "invalid escape at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7", "unexpected end of hex escape at line 1 column 7"},
      {"[1,\"\xff\"]", "invalid unicode code point at line 1 column 6", "stream did not contain valid UTF-8"},
      {"[1]\xff", "trailing characters at line 1 column 4", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovra_parse(c.text).message, c.tovra) << c.text;
    EXPECT_EQ(mevaro_parse(c.text).message, c.decision) << c.text;
    EXPECT_EQ(disagreement(c.text), "") << c.text;
  }
}

}  // namespace
}  // namespace json_core_test
