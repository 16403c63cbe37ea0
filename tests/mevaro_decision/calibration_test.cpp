/*
 * Checks the way from the text of a calibration file to the probabilities it produces.
 * parse_calibration_file turns text into a plain file structure or a positioned error,
 * Calibration::from_file replaces unusable values by defaults, and the resulting Calibration picks
 * a temperature by question kind and option count, or from a temperature map, before its softmax.
 * Structural mistakes fail in the first step, while bad single values are tolerated until the
 * second. The helpers from_text and read_error stand for the success and failure sides of that
 * first step.
 */
#include "mevaro_decision/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Expected floating-point values come from gen_calibration_goldens.py.

namespace mevaro_decision::calibration {
namespace {

using question::QuestionKind;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On a parse
// failure the test is marked failed and goes on with a default Calibration, so the error result is
// not dereferenced.
Calibration from_text(const std::string& text) {
  auto file = parse_calibration_file(text);
  EXPECT_TRUE(file.ok()) << text << ": " << file.error().to_string();
  return file.ok() ? Calibration::from_file(*file) : Calibration();
}

// The "<ok>" result avoids asking a successful parse for its error and makes the caller's
// comparison fail with a readable text.
std::string read_error(const std::string& text) {
  auto file = parse_calibration_file(text);
  EXPECT_FALSE(file.ok()) << text;
  return file.ok() ? "<ok>" : file.error().to_string();
}

// The size check must come first, since the loop indexes both vectors by the length of one. Being
// fatal, it leaves this helper only; the calling test carries on.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

// Messages are compared whole, so wording and position are both fixed. Lines and columns count
// from 1, and the column is that of the byte where reading stopped: the repeated "temperature" key
// is reported at its closing quote, column 34. Empty input has column 0, and invalid UTF-8 is
// reported without a position.
TEST(CalibrationFileReading, RejectsMalformedFilesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"temperature": [1], "temperature": [2]})",
       "duplicate field `temperature` at line 1 column 34"},
      {R"({"temperature_range": [0.5]})",
       "invalid length 1, expected an array of length 2 at line 1 column 27"},
      {R"({"temperature_range": [0.5, "5"]})",
       "invalid type: string \"5\", expected f64 at line 1 column 31"},
      {R"({"temperature_range": [1, 2, 3]})", "trailing characters at line 1 column 30"},
      {R"({"temperature": {"a": 1}})", "invalid type: map, expected a sequence at line 1 column 16"},
      {R"({"temperature_by_options": [1]})",
       "invalid type: sequence, expected a map at line 1 column 27"},
      {R"("x")", "invalid type: string \"x\", expected struct CalibrationFile at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct CalibrationFile at line 1 column 1"},
      {R"([[], {}, null, null, 1])", "trailing characters at line 1 column 22"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"{\"temperature\": [1,\n 2,]}", "trailing comma at line 2 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"temperature\": [\"\xC3\x28\"]}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Repeats are refused only for known fields: the unknown key "other" may occur twice, and so may a
// key inside the options table. The "x" among the temperatures is also kept here, because entries
// are judged later, in from_file.
TEST(CalibrationFileReading, AcceptsObjectAndPositionalForms) {
  auto file = parse_calibration_file(R"({"other": 1, "other": 2, "temperature": [2, "x"],
      "temperature_by_options": {"choice:2": 0.5, "choice:2": 0.75},
      "temperature_map": null, "temperature_range": null})");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(file->temperature.size(), 2u);
  EXPECT_FALSE(file->temperature_map.has_value());
  EXPECT_FALSE(file->temperature_range.has_value());
  // Of a repeated table key the later one wins.
  EXPECT_EQ(Calibration::from_file(*file).temperature(QuestionKind::Choice, 2), 0.75);

  // An array gives the fields by position: temperatures, options table, temperature map, range.
  auto positional = parse_calibration_file(R"([[3], {}, {"kind": "sarn-entropy-length-v1",
                                                "bias": 2}, [1, 4]])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  ASSERT_TRUE(positional->temperature_range.has_value());
  EXPECT_EQ((*positional->temperature_range)[1], 4.0);
  EXPECT_TRUE(positional->temperature_map.has_value());

  // Positions left out at the end take their defaults, so 9 is cut to the default upper limit of
  // 5.0 and the other two kinds get 1.0.
  auto short_form = parse_calibration_file("[[9]]");
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(Calibration::from_file(*short_form).per_kind(), (std::array<double, 3>{5.0, 1.0, 1.0}));
}

TEST(CalibrationFileReading, DeepNestingFailsInsteadOfOverflowing) {
  std::string deep = "{\"temperature\": [" + std::string(2'000'000, '[') +
                     std::string(2'000'000, ']') + "]}";
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reported position open.
  EXPECT_EQ(read_error(deep).rfind("recursion limit exceeded", 0), 0u);

  // 127 levels in all are accepted.
  std::string ok = "{\"temperature_map\": " + std::string(126, '[') + std::string(126, ']') + "}";
  // The outer object is one level and the 126 arrays are the rest.
  EXPECT_TRUE(parse_calibration_file(ok).ok());
  std::string too_deep =
      "{\"temperature_map\": " + std::string(127, '[') + std::string(127, ']') + "}";
  // One bracket more makes 128 levels. The text before the brackets is 20 bytes long, so the 127th
  // bracket, where reading stops, is at column 147.
  EXPECT_EQ(read_error(too_deep), "recursion limit exceeded at line 1 column 147");
}

// Numbers are clamped to the range, by default 0.5 to 5.0, so 0.1 becomes 0.5 and 9 becomes 5.0.
// Missing or non-numeric entries become 1.0 and are not clamped, as the range [2, 3] with no
// temperatures shows. A range whose lower limit is zero or negative, or whose limits are reversed,
// is dropped for the default; equal limits are valid. Entries after the third are ignored.
TEST(CalibrationFromFile, RangeAndPerKindFallbacks) {
  struct Case {
    const char* file;
    std::array<double, 3> per_kind;
  } cases[] = {
      {"{}", {1.0, 1.0, 1.0}},
      {R"({"temperature": [9.0]})", {5.0, 1.0, 1.0}},
      {R"({"temperature": ["x", null, 0.1]})", {1.0, 1.0, 0.5}},
      {R"({"temperature": [0.7, 2, 3, 99]})", {0.7, 2.0, 3.0}},
      {R"({"temperature": [], "temperature_range": [2, 3]})", {1.0, 1.0, 1.0}},
      {R"({"temperature": [0.1, 9], "temperature_range": [0, 5]})", {0.5, 5.0, 1.0}},
      {R"({"temperature": [0.1, 9], "temperature_range": [3, 2]})", {0.5, 5.0, 1.0}},
      {R"({"temperature": [0.1, 9], "temperature_range": [-1, 2]})", {0.5, 5.0, 1.0}},
      {R"({"temperature": [1, 9, 2.5], "temperature_range": [2, 2]})", {2.0, 2.0, 2.0}},
      {R"({"temperature": [0.1, 9], "temperature_range": [0.05, 20]})", {0.1, 9.0, 1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text(c.file).per_kind(), c.per_kind) << c.file;
}

// The table key is the kind joined to the bucket of the option count: four options look up
// "choice:3-5" and get 0.7. Two options find no "choice:2" entry and fall back to the per-kind
// 2.0.
TEST(CalibrationTemperature, OptionCountTableBeforePerKind) {
  Calibration c = from_text(
      R"({"temperature": [2, 3, 4], "temperature_by_options": {"choice:3-5": 0.7,
          "noul:2": null, "score:11+": 99, "other": 3}})");
  EXPECT_EQ(c.temperature(QuestionKind::Choice, 4), 0.7);
  EXPECT_EQ(c.temperature(QuestionKind::Choice, 2), 2.0);
  // An entry that is present but not a number gives 1.0; it does not fall back to the per-kind
  // value.
  EXPECT_EQ(c.temperature(QuestionKind::Noul, 2), 1.0);
  EXPECT_EQ(c.temperature(QuestionKind::Score, 40), 5.0);  // clamped
  EXPECT_EQ(c.temperature(QuestionKind::Score, 10), 3.0);
  // Keys that match no kind or bucket stay in the table instead of being refused.
  EXPECT_EQ(c.by_options().count("other"), 1u);
}

// Both edges of the buckets are tried. Counts below 2 share the lowest bucket, and the largest
// 64-bit value guards against narrowing.
TEST(CalibrationTemperature, Buckets) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "2"}, {1, "2"}, {2, "2"}, {3, "3-5"}, {5, "3-5"}, {6, "6-10"},
      {10, "6-10"}, {11, "11+"}, {std::numeric_limits<std::uint64_t>::max(), "11+"}};
  for (const auto& [n, b] : cases) EXPECT_EQ(bucket(n), b) << n;
}

// A map needs the exact kind and at least one coefficient; limits alone are not enough. A present
// value must be a number, so "hi": null is refused rather than treated as left out, and lo may not
// exceed hi. Refusal is an empty optional with no message.
TEST(TemperatureMapParse, RefusesEveryProblemQuietly) {
  const char* refused[] = {
      R"([])",
      R"({"bias": 1})",
      R"({"kind": "other", "bias": 1})",
      R"({"kind": "sarn-entropy-length-v1"})",
      R"({"kind": "sarn-entropy-length-v1", "lo": 1, "hi": 2})",
      R"({"kind": "sarn-entropy-length-v1", "bias": "2"})",
      R"({"kind": "sarn-entropy-length-v1", "bias": 2, "lo": 3, "hi": 1})",
      R"({"kind": "sarn-entropy-length-v1", "bias": 2, "hi": null})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(TemperatureMap::parse(nlohmann::ordered_json::parse(text)).has_value()) << text;
  }
  auto map = TemperatureMap::parse(nlohmann::ordered_json::parse(
      R"({"kind": "sarn-entropy-length-v1", "entropy": 1, "lo": -3, "hi": -3, "x": "y"})"));
  // Unknown keys are ignored, coefficients left out are zero, and equal or negative limits are
  // accepted.
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->bias, 0.0);
  EXPECT_EQ(map->entropy, 1.0);
  EXPECT_EQ(map->lo, -3.0);
}

TEST(CalibrationProbabilities, DefaultIsThePlainSoftmax) {
  Calibration c;
  expect_near_all(c.probabilities(QuestionKind::Choice, {1.0f, 2.0f, 3.0f}, 10),
                  {0.09003057317038046, 0.24472847105479764, 0.6652409557748218});
  EXPECT_TRUE(c.probabilities(QuestionKind::Choice, {}, 10).empty());
  // Large logits: the maximum is subtracted before exponentials.
  expect_near_all(c.probabilities(QuestionKind::Noul, {1000.0f, 1000.0f}, 0), {0.5, 0.5});
}

// Four logits fall in the "3-5" bucket, so each is divided by 0.7 before the softmax. The first
// and third differ by 1.5, which makes their ratio exp(-1.5 / 0.7), about 0.117.
TEST(CalibrationProbabilities, UsesTheTableTemperature) {
  Calibration c = from_text(R"({"temperature_by_options": {"choice:3-5": 0.7}})");
  expect_near_all(c.probabilities(QuestionKind::Choice, {0.5f, -1.25f, 2.0f, 0.0f}, 1),
                  {0.09905518078811863, 0.008130944378682762, 0.844322237242469,
                   0.048491637590729615});
}

// The map's temperature of about 2.44 replaces the per-kind 0.5. The outer logits differ by 1.25,
// so their probabilities stand in the ratio exp(1.25 / 2.44), about 1.67; at 0.5 it would be about
// 12.
TEST(CalibrationProbabilities, TemperatureMapOverridesPerKindValues) {
  Calibration c = from_text(R"({"temperature": [0.5, 0.5, 0.5], "temperature_map":
      {"kind": "sarn-entropy-length-v1", "bias": 0.5, "entropy": 1.5, "log_tokens": 0.8,
       "n_options": 0.3}})");
  ASSERT_TRUE(c.temperature_map().has_value());
  EXPECT_NEAR(c.temperature_map()->temperature({1.0f, 0.5f, -0.25f}, 250), 2.440469445741846,
              1e-12);
  expect_near_all(c.probabilities(QuestionKind::Choice, {1.0f, 0.5f, -0.25f}, 250),
                  {0.41426321099231944, 0.3375193804254915, 0.24821740858218905});
}

TEST(CalibrationProbabilities, TemperatureMapEdges) {
  TemperatureMap bias_only;
  bias_only.bias = 2.0;
  EXPECT_EQ(bias_only.temperature({0.3f, 9.0f, -1.0f}, 0), 2.0);

  // Two equal logits: normalised entropy exactly 1.
  TemperatureMap entropy_only;
  entropy_only.entropy = 1.0;
  // Entropy is divided by the logarithm of the option count, so an even split scores 1 whatever
  // the number of options.
  EXPECT_EQ(entropy_only.temperature({0.25f, 0.25f}, 7), 1.0);
  // One option: no entropy; no tokens counts as one token, so no length term.
  TemperatureMap all;
  all.entropy = 5.0;
  all.log_tokens = 3.0;
  all.bias = 1.0;
  EXPECT_EQ(all.temperature({4.0f}, 0), 1.0);

  // A negative map temperature is raised to 1e-4 for the softmax.
  Calibration negative = from_text(R"({"temperature_map": {"kind": "sarn-entropy-length-v1",
                                        "bias": 0, "lo": -1, "hi": -1}})");
  // Equal limits pin the result to -1 whatever the bias. The map returns it unchanged; the raising
  // happens in probabilities().
  EXPECT_EQ(negative.temperature_map()->temperature({0.0f, 1e-4f}, 1), -1.0);
  auto p = negative.probabilities(QuestionKind::Noul, {0.0f, 1e-4f}, 1);
  // The logits differ by about 1e-4, which divided by 1e-4 is about 1, so the second option gets
  // about 0.731. The cast keeps the float's own rounding error, which would otherwise exceed the
  // tolerance.
  EXPECT_NEAR(p[1], 1.0 / (1.0 + std::exp(-static_cast<double>(1e-4f) / 1e-4)), 1e-12);
}

// Input that is not finite must still yield one probability per logit, with NaN left visible in
// the result for later steps to handle.
TEST(CalibrationProbabilities, NonFiniteLogitsDoNotCrash) {
  Calibration c;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto p = c.probabilities(QuestionKind::Choice, {nan, 1.0f, 2.0f}, 1);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(std::isnan(p[0]));
  auto q = c.probabilities(QuestionKind::Choice, {inf, 1.0f}, 1);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(std::isnan(q[0]));  // inf - inf
  TemperatureMap map;
  map.entropy = 1.0;
  EXPECT_EQ(map.temperature({nan, nan}, 1), map.lo);  // a NaN result falls to lo
}

}  // namespace
}  // namespace mevaro_decision::calibration
