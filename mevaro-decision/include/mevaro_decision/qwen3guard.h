// The guard layout "qwen3guard-gen-v1": a generative safety classifier asked
// through a fixed set of preset questions. One prompt is built from the
// state; the model's logits of a few candidate tokens at the row's last
// position become each preset question's option logits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::qwen3guard {

using Json = nlohmann::ordered_json;

// The prompt around the state text.
struct Templates {
  std::string prompt_head;
  std::string prompt_tail;
};

// Candidate tokens and their names; the model returns one logit per entry.
struct CandidateSet {
  std::vector<std::string> labels;
  std::vector<std::uint32_t> ids;
};

struct Candidates {
  CandidateSet safety;    // "safe", "controversial", "unsafe"
  CandidateSet category;  // one per category label
};

struct GuardTokens {
  std::uint32_t pad = 0;  // batch filler, used only by the runner
};

// The family fields of the decision config, as read.
struct GuardConfig {
  bool preset_only = false;
  Json questions;  // question id -> definition
  Templates templates;
  Candidates candidates;
  std::uint64_t max_len = 0;
  GuardTokens special_tokens;
};

// The four preset questions. The values index the rows they read.
enum class GuardPreset : std::uint8_t { Safety = 0, Unsafe = 1, UnsafeStrict = 2, Category = 3 };

// Returns "safety", "unsafe", "unsafe_strict" or "category".
std::string_view preset_name(GuardPreset preset) noexcept;

// The rows of one request and the preset of each asked question.
struct GuardEncoding {
  std::vector<std::vector<std::uint32_t>> rows;  // the safety row, then one category row per category question
  std::vector<GuardPreset> presets;              // in question order
};

// A checked guard layout with its parsed preset questions. Immutable; any
// number of threads may use one instance at once. Failures are returned,
// never thrown.
class GuardLayout {
 public:
  // Checks the config (preset_only, the candidate sets, the preset
  // questions) and parses its questions. Failures are Error::Invalid
  // without a path; the question parser's errors come back unchanged.
  static Result<GuardLayout> create(GuardConfig config) noexcept;

  // Maps every asked question to its preset (it must equal the preset
  // question in kind, instructions and criteria) and builds the safety row
  // and one category row per asked category question. Fails (Invalid) for
  // any other question or a row over max_len, or with the encoder's error.
  Result<GuardEncoding> encode(const layout::TokenEncoder& encoder, const Json& state,
                               const question::QuestionMap& questions) const noexcept;

  // The length of the safety row built around an empty state.
  Result<std::uint64_t> overhead(const layout::TokenEncoder& encoder) const noexcept;

  // The safety ids and the category ids; their total is the number of
  // logits the model returns per row.
  std::pair<const std::vector<std::uint32_t>&, const std::vector<std::uint32_t>&> candidate_ids() const noexcept {
    return {candidates_.safety.ids, candidates_.category.ids};
  }

  // The option logits of one preset question from a row of candidate
  // logits (safety values first, then category values). A row shorter than
  // candidate_ids() gives only the values it has.
  std::vector<float> option_logits(GuardPreset preset, const std::vector<float>& logits) const noexcept;

  // The preset questions in configured order.
  const question::QuestionMap& questions() const noexcept { return questions_; }

  std::uint64_t max_len() const noexcept { return max_len_; }
  std::uint32_t pad() const noexcept { return pad_; }

 private:
  GuardLayout() = default;

  Templates templates_;
  Candidates candidates_;
  std::uint64_t max_len_ = 0;
  std::uint32_t pad_ = 0;
  question::QuestionMap questions_;
  std::vector<GuardPreset> presets_;  // presets_[i] belongs to the i-th preset question
};

// Whether `a` is the question `b` unchanged, as encode compares an asked
// question with its preset: equal kind and instructions; for a choice the
// same labels with equal descriptions, in the same order unless
// `labels_in_any_order`; for a score the same levels; for a noul the same two
// descriptions, an absent one matching only an absent one. JSON values
// compare by same_json; the definition is not compared.
bool same_question(const question::Question& a, const question::Question& b,
                   bool labels_in_any_order = false) noexcept;

// m + ln(exp(a - m) + exp(b - m)) in 64-bit floats with m the larger of a
// and b (a NaN operand ignored for m), narrowed to 32 bits.
float log_sum_exp(float a, float b) noexcept;

// Whether two JSON values are equal by content: objects regardless of member
// order, integers by value, a float never equal to an integer. Works without
// recursion.
bool same_json(const Json& a, const Json& b) noexcept;

}  // namespace mevaro_decision::qwen3guard
