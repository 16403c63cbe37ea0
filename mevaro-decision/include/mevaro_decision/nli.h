// The NLI pair layout "nli-pairs-v1": one hypothesis sentence per option,
// built from text templates, each paired with the state as premise in one
// row; the option logits are read from the entailment column of the
// model's class scores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::nli {

struct PairTokens {
  std::uint32_t cls = 0;  // first token of every row
  std::uint32_t sep = 0;  // closes the premise and the hypothesis
  std::uint32_t pad = 0;  // batch filler (runner only)
};

// The class-score columns the layout reads.
struct Classes {
  std::uint64_t entailment = 0;
  std::uint64_t not_entailment = 0;
};

struct ChoiceTemplates {
  std::string with_description;
  std::string without_description;
};

struct Templates {
  ChoiceTemplates choice;
  std::string score;
  std::string noul_pair;
  std::string noul_single;
};

// A question's hypotheses in option order; `single` when a noul question
// got its one hypothesis from noul_single.
struct Hypotheses {
  std::vector<std::string> texts;
  bool single = false;
};

struct NliEncoding {
  std::vector<std::vector<std::uint32_t>> rows;  // one per hypothesis
  bool single = false;
  bool truncated = false;  // some row kept only the head of the premise
};

// One template field: (name, value).
using Field = std::pair<std::string_view, std::string_view>;

// Fills the {name} placeholders of `tmpl` from `fields` (first match wins,
// names compared byte for byte). A brace that does not open a placeholder is
// text. An unknown name fails (Invalid) with "template {quoted} uses unknown
// field {{name}}".
Result<std::string> render_template(std::string_view tmpl, const std::vector<Field>& fields) noexcept;

// The layout's settings from the config. Immutable; any number of threads
// may use one instance at once.
struct NliLayout {
  std::uint64_t max_len = 0;  // most tokens of a row, the three special tokens included
  PairTokens special_tokens;
  Classes classes;
  Templates templates;

  // Invalid when a template names a field outside its list, or when both
  // classes name one column.
  Result<void> validate() const noexcept;

  Result<Hypotheses> hypotheses(const question::Question& question) const noexcept;

  // Rows cls, premise head, sep, hypothesis, sep. Fails (Invalid, quoted
  // id) when a hypothesis leaves no room for a non-empty premise; encoder
  // errors come back unchanged.
  Result<NliEncoding> encode(const layout::TokenEncoder& encoder,
                             const std::vector<std::uint32_t>& state_ids, std::string_view id,
                             const question::Question& question) const noexcept;

  // The option logits from each row's class scores: the entailment score of
  // every row, or [not-entailment, entailment] of the one row when
  // `single`. A row too short for a column gives no logits at all.
  std::vector<float> option_logits(bool single, const std::vector<std::vector<float>>& rows) const noexcept;
};

}  // namespace mevaro_decision::nli
