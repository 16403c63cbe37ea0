// The GLiClass layout "gliclass-uni-v1": one token row per question, every
// candidate label behind a label marker, a separator, then the
// instructions and the state; the model gives one logit per label marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::gliclass {

using Json = nlohmann::ordered_json;

struct GliclassTokens {
  std::uint32_t cls = 0;    // row start
  std::uint32_t sep = 0;    // row end
  std::uint32_t pad = 0;    // batch filler (runner only)
  std::uint32_t label = 0;  // the label marker
  std::string label_text;     // written before every label; should tokenize to `label`
  std::string text_sep_text;  // separates the labels from the text
};

// How a question is asked.
enum class Mode : std::uint8_t {
  Options = 0,     // one label per option
  NoulPair = 1,    // a noul question with both descriptions: false, then true
  NoulSingle = 2,  // a noul question asked as one statement, compared with 0
};

// The option logits of a row from its label logits: [0, first] for
// NoulSingle, the label logits unchanged otherwise.
std::vector<float> option_logits(Mode mode, const std::vector<float>& label_logits) noexcept;

// One question as the classifier sees it.
struct Call {
  std::vector<std::string> labels;
  std::string instructions;
  Mode mode = Mode::Options;

  static Call make(const question::Question& question) noexcept;
};

struct GliclassRow {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> positions;  // every label token, ascending
  bool truncated = false;                // text was cut and the state text is not empty
  Mode mode = Mode::Options;
};

// The layout's settings from the config (no validation of its own).
// Immutable; any number of threads may use one instance at once.
struct GliclassLayout {
  GliclassTokens special_tokens;
  std::vector<std::string> sanitize_texts;  // the config's `sanitize`
  std::uint64_t max_len = 0;

  // Each sanitize text in list order, on the result of the previous one,
  // replaced by one blank wherever it occurs.
  std::string sanitize(std::string_view text) const noexcept;

  // The sanitized state text: a string's own text, else its JSON text.
  std::string state_text(const Json& state) const noexcept;

  // The labels, separator, instructions and state text, joined.
  std::string text(std::string_view state_text, const Call& call) const noexcept;

  // Fails with the encoder's error, TooManyOptions (empty question id,
  // head_max_len = max_len) when label markers were cut off, or Invalid when
  // the text forms extra markers.
  Result<GliclassRow> encode(const layout::TokenEncoder& encoder, std::string_view state_text,
                             const question::Question& question) const noexcept;
};

}  // namespace mevaro_decision::gliclass
