// The decider slot layout "decider-slots-v1": a multiple-choice prompt whose
// options carry labels, ending at the slot right after "Answer: (", where
// the model gives one logit per label. Score questions may instead be asked
// one level per yes/no row (isolated levels).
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

namespace mevaro_decision::decider {

using Json = nlohmann::ordered_json;

// The option labels: label k (text and token id) stands for option k.
struct Labels {
  std::uint64_t narrow = 0;  // most options whose labels are written as text
  std::vector<std::string> strings;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> open_ids;  // before each label id in the token form
};

// The model's padding token.
struct DeciderTokens {
  std::uint32_t pad = 0;  // batch filler, used only by the runner
};

// The encoded context of one run, shared by all of its rows.
struct DeciderContext {
  std::vector<std::uint32_t> ids;  // at most max_ctx_tokens
  std::uint64_t tokens = 0;        // before cutting
  bool truncated = false;
};

// One row's texts before encoding.
struct DeciderPrompt {
  std::string question;
  std::vector<std::string> options;
};

// One question encoded.
struct DeciderEncoding {
  std::vector<std::vector<std::uint32_t>> rows;  // one, or one per level when isolated
  std::uint64_t options = 0;                     // labels, levels, or 2 for noul
  bool isolated = false;
};

// The layout's settings from the config. Immutable; any number of threads
// may use one instance at once. Failures are returned, never thrown.
struct DeciderLayout {
  std::uint64_t max_ctx_tokens = 0;
  std::uint64_t max_options = 0;
  std::uint64_t min_options = 0;
  std::uint64_t max_levels = 0;
  bool isolated_levels = false;
  double isolated_row_temperature = 1.0;
  std::uint64_t index_arrays_min_len = 0;
  bool neutralize_none = false;
  bool independent_rows = true;
  Labels labels;
  DeciderTokens special_tokens;

  // Error::Invalid (without a question id) for labels that do not cover the
  // limits, a min_options that does not fit, a temperature that is not
  // positive and finite, or the unsupported row settings.
  Result<void> validate() const noexcept;

  // "Context:\n" and the state (a string as it is, anything else with its
  // arrays numbered as dumps writes it), encoded and cut to max_ctx_tokens.
  // Encoder errors come back unchanged.
  Result<DeciderContext> encode_context(const layout::TokenEncoder& encoder, const Json& state) const noexcept;

  // The prompts of one question and whether they are isolated level rows.
  // Fails with TooManyOptions (the plain id) or Invalid "question {quoted
  // id}: ...".
  Result<std::pair<std::vector<DeciderPrompt>, bool>> render(std::string_view id,
                                                             const question::Question& question) const noexcept;

  // render(), then every row: context_ids followed by the prompt's encoded
  // tail. Fails as render() does or with the encoder's error.
  Result<DeciderEncoding> encode(const layout::TokenEncoder& encoder, const std::vector<std::uint32_t>& context_ids,
                                 std::string_view id, const question::Question& question) const noexcept;

  // A question's option logits from its rows' label logits: the first
  // `options` logits of row 0, or for isolated rows one
  // log_sigmoid((yes - no) / isolated_row_temperature) per row. The runner
  // guarantees the row lengths; missing values are never read.
  std::vector<float> option_logits(bool isolated, std::uint64_t options,
                                   const std::vector<std::vector<float>>& row_logits) const noexcept;
};

// `value` with every array of at least `min_len` elements turned into
// objects numbered by "_index". Works without recursion, so any nesting
// depth is safe.
Json annotate_indices(const Json& value, std::uint64_t min_len) noexcept;

// `text` without a leading level number and its colon ("3: fits" gives
// "fits"); any other text unchanged.
std::string_view strip_level_number(std::string_view text) noexcept;

// ln(1 / (1 + e^-x)) without overflow in either direction.
double log_sigmoid(double x) noexcept;

// The instructions as the model reads them: text that Python's json module
// wrote with ensure_ascii from an object or array gets its \u escapes
// written out; any other text (or one that does not parse within the JSON
// reader's depth limit) stays as given.
std::string restore_instructions(const std::string& text) noexcept;

}  // namespace mevaro_decision::decider
