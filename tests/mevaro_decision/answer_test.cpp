/*
 * Checks how a vector of probabilities becomes the JSON of an answer: rounding to four decimals,
 * confidence, choice of the best option, and the differing shapes for the three question kinds.
 * Most rendering tests go through written(), which fills an Answer by hand, so lengths and values
 * that a softmax would not yield can be tried too. The last test starts from logits instead and
 * covers Answer::create with a default calibration. Outputs are compared as whole strings, so key
 * order and spacing count as well as values.
 */
#include "mevaro_decision/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "layout_fixtures.h"
#include "mevaro_decision/pyjson.h"

// round4 goldens are Python's round(x, 4) (gen_calibration_goldens.py).

namespace mevaro_decision::answer {
namespace {

using question::Question;

Question make_question(const char* definition) { return testing::make_question(definition, "q"); }

// Skips Answer::create, so the probabilities reach to_velquist uncalibrated and may be too few,
// too many or not finite.
std::string written(const Question& q, std::vector<double> probabilities) {
  Answer a{std::move(probabilities), q.kind};
  return pyjson::dumps(a.to_velquist(q), false);
}

// The stored binary value decides, not the decimal literal. 0.03125 and 0.09375 are exact in
// binary, so they are true ties and go to the even digit, 0.0312 and 0.0938. 0.00015 is stored
// slightly below the tie and so gives 0.0001, where half-to-even on the decimal text would give
// 0.0002.
TEST(Round4, MatchesPythonIncludingExactTies) {
  const std::pair<double, double> cases[] = {
      {0.12345, 0.1235},   {0.00015, 0.0001},     {0.03125, 0.0312},   {0.09375, 0.0938},
      {0.99995, 1.0},      {0.00001, 0.0},        {2.0 / 3.0, 0.6667}, {2.675, 2.675},
      {1.00005, 1.0001},   {0.10005, 0.1001},     {-0.31415926, -0.3142},
      {123.45675, 123.4567}, {1e-300, 0.0},       {0.49995, 0.5},      {1e300, 1e300},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(round4(x), want) << x;
  // Negative zero equals 0.0 in a comparison, so the sign that rounding must keep needs a check of
  // its own.
  EXPECT_TRUE(std::signbit(round4(-0.00001)));
  EXPECT_EQ(round4(-0.00001), 0.0);
  EXPECT_TRUE(std::isnan(round4(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(round4(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
}

// Confidence rescales the top probability p of n options as (p * n - 1) / (n - 1), so a uniform
// split gives 0 and certainty gives 1. For {0.4, 0.4, 0.2} that is (1.2 - 1) / 2 = 0.1, and the
// tie goes to the lower index. Fewer than two options give 1.0 without the division. A NaN is
// passed over as a candidate but still counts in n.
TEST(Confidence, FollowsTheMostProbableOption) {
  struct Case {
    std::vector<double> p;
    double confidence;
    std::size_t best;
  } cases[] = {
      {{0.4, 0.4, 0.2}, (0.4 * 3 - 1) / 2, 0},
      {{0.5, 0.5}, 0.0, 0},
      {{1.0, 0.0}, 1.0, 0},
      {{0.3}, 1.0, 0},
      {{}, 1.0, 0},
      {{0.1, 0.2, 0.7}, (0.7 * 3 - 1) / 2, 2},
      {{std::nan(""), 0.6, 0.4}, (0.6 * 3 - 1) / 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confidence(c.p), c.confidence);
    EXPECT_EQ(most_probable(c.p), c.best);
  }
  // With no comparable entry there is no top probability, so the result is NaN rather than a
  // made-up number.
  EXPECT_TRUE(std::isnan(confidence({std::nan(""), std::nan("")})));
}

TEST(ToVelquist, ChoiceAnswer) {
  Question q = make_question(R"({"type": "choice", "instructions": "x",
                                 "criteria": {"a": null, "b": "bee", "c": 1}})");
  EXPECT_EQ(written(q, {0.4, 0.4, 0.2}),
            R"({"type": "choice", "choice": "a", "confidence": 0.1, )"
            R"("probabilities": {"a": 0.4, "b": 0.4, "c": 0.2}})");
  // Rounding touches only the written numbers: confidence comes from the full 2/3, as (2 - 1) / 2
  // = 0.5.
  EXPECT_EQ(written(q, {0.00001, 2.0 / 3.0, 1.0 / 3.0}),
            R"({"type": "choice", "choice": "b", "confidence": 0.5, )"
            R"("probabilities": {"a": 0.0, "b": 0.6667, "c": 0.3333}})");
  // Fewer probabilities than labels: pairing stops, and an index beyond the
  // labels gives a null choice.
  EXPECT_EQ(written(q, {0.25, 0.75}),
            R"({"type": "choice", "choice": "b", "confidence": 0.5, )"
            R"("probabilities": {"a": 0.25, "b": 0.75}})");
  // Confidence counts the probabilities, not the labels: 0.9 of two gives (1.8 - 1) / 1 = 0.8
  // although the question has one label.
  Question one = make_question(R"({"type": "choice", "instructions": "x", "criteria": ["only"]})");
  EXPECT_EQ(written(one, {0.1, 0.9}),
            R"({"type": "choice", "choice": null, "confidence": 0.8, )"
            R"("probabilities": {"only": 0.1}})");
  EXPECT_EQ(written(one, {1.0}),
            R"({"type": "choice", "choice": "only", "confidence": 1.0, )"
            R"("probabilities": {"only": 1.0}})");
}

TEST(ToVelquist, ScoreAnswer) {
  Question q = make_question(R"({"type": "score", "instructions": "x",
                                 "criteria": ["low", {"mid": [1]}, null]})");
  EXPECT_EQ(written(q, {0.2, 0.3, 0.5}),
            R"({"type": "score", "score": 1.3, "confidence": 0.25, )"
            R"("legend": {"0": "low", "1": {"mid": [1]}, "2": null}, )"
            R"("probabilities": {"0": 0.2, "1": 0.3, "2": 0.5}})");
}

TEST(ToVelquist, NoulAnswer) {
  Question q = make_question(R"({"type": "noul", "instructions": "x"})");
  EXPECT_EQ(written(q, {0.25, 0.75}), R"({"type": "noul", "noul": 0.75})");
  // Without a second probability there is no "true" value to read.
  EXPECT_EQ(written(q, {1.0}), R"({"type": "noul", "noul": null})");
  EXPECT_EQ(written(q, {}), R"({"type": "noul", "noul": null})");
}

TEST(ToVelquist, NonFiniteNumbersAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Question noul = make_question(R"({"type": "noul", "instructions": "x"})");
  EXPECT_EQ(written(noul, {0.5, nan}), R"({"type": "noul", "noul": null})");
  Question score = make_question(R"({"type": "score", "instructions": "x", "criteria": [0, 1]})");
  EXPECT_EQ(written(score, {nan, nan}),
            R"({"type": "score", "score": null, "confidence": null, )"
            R"("legend": {"0": 0, "1": 1}, "probabilities": {"0": null, "1": null}})");
  // An infinite probability still wins the choice, and the confidence is held at 1.0 although the
  // formula would give infinity; only the probability itself turns into null.
  Question choice = make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a", "b"]})");
  EXPECT_EQ(written(choice, {std::numeric_limits<double>::infinity(), 0.0}),
            R"({"type": "choice", "choice": "a", "confidence": 1.0, )"
            R"("probabilities": {"a": null, "b": 0.0}})");
}

TEST(AnswerCreate, CalibratesTheLogits) {
  Question q = make_question(R"({"type": "noul", "instructions": "x"})");
  calibration::Calibration plain;
  // Equal logits give 0.5 each. The second vector, {3, -1}, leaves the probabilities untouched.
  Answer a = Answer::create(q, plain, {0.0f, 0.0f}, std::vector<float>{3.0f, -1.0f}, 12);
  EXPECT_EQ(a.kind, question::QuestionKind::Noul);
  EXPECT_EQ(a.probabilities, (std::vector<double>{0.5, 0.5}));
  // Infinite logits come through as null rather than an error.
  Answer inf = Answer::create(q, plain, {0.0f, std::numeric_limits<float>::infinity()},
                              std::nullopt, 1);
  // Softmax subtracts the largest logit first, and infinity minus infinity is NaN, which is then
  // written as null.
  EXPECT_EQ(pyjson::dumps(inf.to_velquist(q), false), R"({"type": "noul", "noul": null})");
}

}  // namespace
}  // namespace mevaro_decision::answer
