// Golden tests: every tests/fixtures/tokenizer/NAME.tokenizer.json encodes
// the texts of NAME.cases.json to the ids and char_ends the reference library
// gave; and the real Qwen3 tokenizer reproduces its corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_tokenizer/tokenizer.h"
#include "common/read_file.h"

namespace {

namespace fs = std::filesystem;
using mevaro_tokenizer::Tokenizer;

const fs::path kDir = fs::path(TOVRA_FIXTURES_DIR) / "tokenizer";

using tovra::test::read_file;

// Gives the NAME part of each fixture, the parameter of GoldenTest. A missing folder gives an
// empty list instead of the exception that directory_iterator would throw.
std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  const std::string suffix = ".tokenizer.json";
  if (!fs::exists(kDir)) return names;
  for (const auto& e : fs::directory_iterator(kDir)) {
    std::string f = e.path().filename().string();
    // The suffix has 15 characters, so "bert.tokenizer.json" with 19 gives "bert". The strict
    // comparison leaves out a file called just ".tokenizer.json", whose name would be empty.
    if (f.size() > suffix.size() && f.ends_with(suffix))
      names.push_back(f.substr(0, f.size() - suffix.size()));
  }
  // Directory order is unspecified; sorting keeps the order of the test instances the same on each
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// Checks every case; reports the first differing position of each case.
void check_cases(const Tokenizer& tok, const nlohmann::json& cases, const std::string& label) {
  // A fatal assertion returns from this helper only, not from the test that called it.
  ASSERT_TRUE(cases.is_array()) << label;
  std::size_t failures = 0;
  // Stops after ten cases that failed by error, ids or char_ends, so a broken tokenizer doesn't
  // flood the log.
  for (std::size_t k = 0; k < cases.size() && failures < 10; ++k) {
    const auto& c = cases[k];
    const std::string text = c.at("text").get<std::string>();
    const auto want_ids = c.at("ids").get<std::vector<std::uint32_t>>();
    const auto want_ends = c.at("char_ends").get<std::vector<std::size_t>>();
    auto got = tok.encode_with_offsets(text);
    if (!got.ok()) {
      // Dumping the text as JSON escapes quotes and control characters, so a case with newlines
      // still prints on one line.
      ADD_FAILURE() << label << " case " << k << " " << nlohmann::json(text).dump()
                    << ": error " << got.error().to_string();
      ++failures;
      continue;
    }
    // If one list is a prefix of the other, the result is the shorter length: {5,7} against
    // {5,7,9} gives 2, and {5,7,9} against {5,8} gives 1.
    auto first_diff = [](const auto& a, const auto& b) {
      std::size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
      return i;
    };
    if (got->ids != want_ids) {
      std::size_t i = first_diff(got->ids, want_ids);
      ADD_FAILURE() << label << " case " << k << " " << nlohmann::json(text).dump()
                    << ": ids differ at " << i << ": got "
                    << nlohmann::json(got->ids).dump() << " want " << nlohmann::json(want_ids).dump();
      ++failures;
      continue;
    }
    if (got->char_ends != want_ends) {
      std::size_t i = first_diff(got->char_ends, want_ends);
      ADD_FAILURE() << label << " case " << k << " " << nlohmann::json(text).dump()
                    << ": char_ends differ at " << i << ": got "
                    << nlohmann::json(got->char_ends).dump() << " want "
                    << nlohmann::json(want_ends).dump();
      ++failures;
      continue;
    }
    // Reached only when the ids with offsets were right, so a difference here means that the two
    // encoding calls disagree.
    auto ids = tok.encode(text);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, want_ids) << label << " case " << k << ": encode differs from encode_with_offsets";
  }
}

class GoldenTest : public testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReference) {
  const std::string name = GetParam();
  auto tok = Tokenizer::from_file(kDir / (name + ".tokenizer.json"));
  ASSERT_TRUE(tok.ok()) << name << ": " << tok.error().to_string();
  const fs::path cases = kDir / (name + ".cases.json");
  // A tokenizer fixture without its cases file fails here rather than passing with nothing
  // checked.
  ASSERT_TRUE(fs::exists(cases)) << cases;
  auto j = nlohmann::json::parse(read_file(cases));
  check_cases(**tok, j.at("cases"), name);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenTest, testing::ValuesIn(fixture_names()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           // gtest accepts only letters, digits and underscores in instance names,
                           // so "a-b.c" becomes "a_b_c". Fixture names that differ only in
                           // replaced characters would collide. The cast is needed because isalnum
                           // is undefined for negative char values.
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return n;
                         });
// Without this, gtest reports a failure when the fixture list is empty and the suite gets no
// instances.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenTest);

TEST(Qwen3CorpusTest, MatchesReference) {
  const fs::path corpus = kDir / "qwen3-corpus.json";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus yet";
  auto tok = Tokenizer::from_file(TOVRA_QWEN3_TOKENIZER);
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto j = nlohmann::json::parse(read_file(corpus));
  check_cases(**tok, j.at("cases"), "qwen3-corpus");
}

// Real files checked by tests/fixtures/tokenizer/check_real.sh: every
// NAME.tokenizer.json of $TOVRA_REAL_TOKENIZER_CASES against NAME.cases.json.
TEST(RealFilesTest, MatchReference) {
  const char* dir = std::getenv("TOVRA_REAL_TOKENIZER_CASES");
  if (dir == nullptr) GTEST_SKIP() << "TOVRA_REAL_TOKENIZER_CASES is not set";
  const std::string suffix = ".tokenizer.json";
  int checked = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (!f.ends_with(suffix)) continue;
    const std::string name = f.substr(0, f.size() - suffix.size());
    auto tok = Tokenizer::from_file(e.path());
    ASSERT_TRUE(tok.ok()) << name << ": " << tok.error().to_string();
    auto j = nlohmann::json::parse(read_file(fs::path(dir) / (name + ".cases.json")));
    check_cases(**tok, j.at("cases"), name);
    ++checked;
  }
  // A folder that holds no matching file fails, so a wrong path in the variable can't look like
  // success.
  EXPECT_GT(checked, 0);
}

}  // namespace
