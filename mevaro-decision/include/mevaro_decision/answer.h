// Answers: calibrated option probabilities of one question, and the answer
// object the decision front end reads.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/question.h"

namespace mevaro_decision::answer {

using Json = nlohmann::ordered_json;
using question::Question;
using question::QuestionKind;

// Returns x rounded to four decimals as Python's round(x, 4) does: from the
// exact binary value, exact ties to even, negative zero kept. NaN and the
// infinities come back unchanged.
double round4(double x) noexcept;

// One answered question. A plain value owned by the caller.
struct Answer {
  // One per option, in the question's option order.
  std::vector<double> probabilities;
  QuestionKind kind = QuestionKind::Choice;

  // Calibrates `logits` (one per option) into probabilities. `second` is
  // accepted for the families that produce it; the answer does not depend on
  // it. `tokens` is the run's state token count. Reports no errors.
  static Answer create(const Question& question, const calibration::Calibration& calibration,
                       const std::vector<float>& logits,
                       const std::optional<std::vector<float>>& second,
                       std::uint64_t tokens) noexcept;

  // The answer object tagged by "type", for the question the answer was
  // built for:
  //   choice: {"type", "choice" (label or null), "confidence", "probabilities"}
  //   score:  {"type", "score", "confidence", "legend", "probabilities"}
  //   noul:   {"type", "noul"}
  // Computed numbers are round4'd; NaN or infinite ones are written as null,
  // and so is "noul" when fewer than two probabilities are held.
  Json to_velquist(const Question& question) const noexcept;
};

// The index of the most probable option: the first strictly greatest entry,
// NaN never chosen; 0 for an empty list.
std::size_t most_probable(const std::vector<double>& probabilities) noexcept;

// (p * n - 1) / (n - 1) for the most probable p, clamped to [0, 1]; 1 when
// n <= 1; NaN stays NaN.
double confidence(const std::vector<double>& probabilities) noexcept;

}  // namespace mevaro_decision::answer
