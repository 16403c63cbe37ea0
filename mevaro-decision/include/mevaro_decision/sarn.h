// The Sarn option-marker layout "sarn-option-marker-v1": one token row per
// question (two for a noul question without descriptions of its own), in
// which every option is introduced by one mask marker; the model gives one
// logit per marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::sarn {

using Json = nlohmann::ordered_json;

// The marker tokens and their texts (all six keys required).
struct SarnTokens {
  std::uint32_t cls = 0;   // first token of every row
  std::uint32_t sep = 0;   // last token of every row
  std::uint32_t mask = 0;  // the marker; its positions are the option positions
  std::uint32_t pad = 0;   // padding id of the model input (runner only)
  std::string mask_text;   // the text the tokenizer turns into `mask`
  std::string sep_text;    // written between the question part and the options
};

// The correction of a noul question that gives no descriptions.
struct ZeroShotPrior {
  double a = 0.0;
  double b = 0.0;
};

struct NoulConfig {
  std::vector<std::string> row_order;  // must be exactly "true", "false"
  std::string default_true;
  std::string default_false;
  ZeroShotPrior zero_shot_prior;
};

// The encoded state of one run, shared by all of its questions.
struct SarnState {
  std::string text;                 // the sanitized state text
  std::uint64_t state_tokens = 0;   // tokens of the text before sanitizing and cutting
  // End offsets of the tokens of `text`, computed at the first question
  // whose row does not fit and reused by the later ones.
  std::optional<std::vector<std::size_t>> char_ends;
};

struct SarnRow {
  std::string text;
  std::vector<std::uint32_t> ids;      // cls first, sep last
  std::vector<std::uint64_t> markers;  // one mask position per option, in option order
};

struct SarnEncoded {
  std::vector<SarnRow> rows;  // one, or two when zero_shot (the second is state-free)
  bool zero_shot = false;
  bool truncated = false;     // the first row's state text was shortened
  std::uint8_t kind = 0;      // the question kind: 0 choice, 1 score, 2 noul
};

// A question's option descriptions in option order, and the zero-shot flag.
struct Descriptions {
  std::vector<std::string> texts;
  bool zero_shot = false;
};

// The layout's settings from the config. Immutable after loading; any
// number of threads may use one instance at once.
struct SarnLayout {
  std::uint64_t max_len = 0;  // most tokens of a row, cls and sep included
  SarnTokens special_tokens;
  NoulConfig noul;

  // Invalid on an empty mask_text or sep_text, max_len below 8, a row_order
  // other than ["true", "false"], or a non-finite prior.
  Result<void> validate() const noexcept;

  // Every non-overlapping mask_text, found left to right, replaced by one
  // space.
  std::string sanitize(std::string_view text) const noexcept;

  Descriptions descriptions(const question::Question& question) const noexcept;

  // The run's state: its text sanitized, and the token count of the text
  // before sanitizing. Encoder errors come back unchanged.
  Result<SarnState> encode_state(const layout::TokenEncoder& encoder, const Json& state) const noexcept;

  // Builds the question's rows, shortening the state text of the first row
  // until it fits max_len (filling state.char_ends when first needed).
  // Fails (Invalid, the id written plainly) when the instructions and
  // options alone do not fit or the marker count is not the option count;
  // encoder errors come back unchanged.
  Result<SarnEncoded> encode(const CharOffsetEncoder& encoder, SarnState& state, std::string_view id,
                             const question::Question& question) const noexcept;

  // The question's option logits from the marker logits of its rows (one
  // list per row, in row order). A noul question comes back false first,
  // corrected by the zero-shot prior when its state-free row was scored.
  std::vector<float> option_logits(const SarnEncoded& encoded,
                                   const std::vector<std::vector<float>>& row_logits) const noexcept;
};

// The state as plain text: a string as it is, an object as "key: value"
// lines (values as their text), anything else in Python repr form.
std::string state_text(const Json& state) noexcept;

// A value's text: a string's own text, any other value's Python repr.
std::string value_text(const Json& value) noexcept;

// Python truthiness of a JSON value.
bool truthy(const Json& value) noexcept;

// Python's str.strip(): Python's white space removed at both ends.
std::string py_strip(std::string_view text) noexcept;

}  // namespace mevaro_decision::sarn
