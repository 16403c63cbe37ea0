/*
 * Turns a question's option logits into probabilities and writes them as the JSON answer.
 * Answer::create hands the logits and the token count to the calibration and keeps the
 * probabilities in option order; to_velquist then reads them against the question's criteria, so
 * it needs the same question that create was given. Rounding happens only as numbers are written:
 * the choice, the confidence and the expected score are worked out from the unrounded
 * probabilities.
 */
#include "mevaro_decision/answer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "json_util.h"

namespace mevaro_decision::answer {

namespace {

// A computed number as written: round4'd, or null when not finite.
Json number(double x) {
  if (!std::isfinite(x)) return Json();
  return Json(round4(x));
}

}  // namespace

double round4(double x) noexcept {
  if (!std::isfinite(x)) return x;
  // to_chars with a precision rounds the exact binary value, ties to even;
  // from_chars reads the text back correctly rounded. Multiplying by 10000
  // would round twice.
  char buf[512];
  // The largest finite double has 309 digits before the point, so with sign, point and four
  // decimals it takes 315 characters and fits the buffer.
  auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  if (w.ec != std::errc()) return x;
  double y = 0.0;
  auto r = std::from_chars(buf, w.ptr, y);
  if (r.ec != std::errc() || r.ptr != w.ptr) return x;
  return y;
}

std::size_t most_probable(const std::vector<double>& probabilities) noexcept {
  std::size_t best = 0;
  double best_value = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    // The strict comparison gives a tie to the earliest option and passes over NaN; an empty list
    // yields index 0.
    if (probabilities[i] > best_value) {
      best_value = probabilities[i];
      best = i;
    }
  }
  return best;
}

double confidence(const std::vector<double>& probabilities) noexcept {
  const std::size_t n = probabilities.size();
  if (n <= 1) return 1.0;
  const double p = probabilities[most_probable(probabilities)];
  const double nf = static_cast<double>(n);
  // Rescales the top probability so that an even split gives 0 and certainty gives 1: with four
  // options and p = 0.7 this is (2.8 - 1) / 3 = 0.6. The early return for n <= 1 keeps the divisor
  // above zero.
  double c = (p * nf - 1.0) / (nf - 1.0);
  // Rounding can push an even split slightly below 0. A NaN fails both tests and is returned as it
  // is; number() then writes it as null.
  if (c < 0.0) c = 0.0;
  if (c > 1.0) c = 1.0;
  return c;
}

Answer Answer::create(const Question& question, const calibration::Calibration& calibration,
                      const std::vector<float>& logits,
                      const std::optional<std::vector<float>>& /*second*/,
                      std::uint64_t tokens) noexcept {
  Answer a;
  a.probabilities = calibration.probabilities(question.kind, logits, tokens);
  a.kind = question.kind;
  return a;
}

Json Answer::to_velquist(const Question& question) const noexcept {
  Json out = Json::object();
  switch (question.kind) {
    case QuestionKind::Choice: {
      out["type"] = "choice";
      const std::size_t best = most_probable(probabilities);
      Json label;
      Json probs = Json::object();
      if (const auto* labels = std::get_if<question::ChoiceCriteria>(&question.criteria)) {
        if (best < labels->size()) label = (labels->begin() + best)->first;
        std::size_t i = 0;
        for (auto it = labels->begin(); it != labels->end() && i < probabilities.size(); ++it, ++i) {
          probs[it->first] = number(probabilities[i]);
        }
      }
      out["choice"] = std::move(label);
      out["confidence"] = number(confidence(probabilities));
      out["probabilities"] = std::move(probs);
      break;
    }
    case QuestionKind::Score: {
      out["type"] = "score";
      double expected = 0.0;
      for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Level indices weighted by probability: {0.2, 0.5, 0.3} gives 0.5 + 0.6 = 1.1, so the
        // score may lie between two levels.
        expected += static_cast<double>(i) * probabilities[i];
      }
      out["score"] = number(expected);
      out["confidence"] = number(confidence(probabilities));
      Json legend = Json::object();
      if (const auto* levels = std::get_if<question::ScoreCriteria>(&question.criteria)) {
        for (std::size_t i = 0; i < levels->levels.size(); ++i) {
          legend[std::to_string(i)] = detail::deep_copy(levels->levels[i]);
        }
      }
      out["legend"] = std::move(legend);
      Json probs = Json::object();
      for (std::size_t i = 0; i < probabilities.size(); ++i) {
        probs[std::to_string(i)] = number(probabilities[i]);
      }
      out["probabilities"] = std::move(probs);
      break;
    }
    case QuestionKind::Noul:
      out["type"] = "noul";
      // Without a "true" probability there is nothing to report; null, as
      // for any value that cannot be written as a number.
      out["noul"] = probabilities.size() >= 2 ? number(probabilities[1]) : Json();
      break;
  }
  return out;
}

}  // namespace mevaro_decision::answer
