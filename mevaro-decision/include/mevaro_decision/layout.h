// The Vesk marker layout "vesk-markers-v1": one token row per question, the
// question's type and instructions first, each option behind a mask marker,
// then as much of the state as fits. Also the state text shared by the
// families that write the state as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::layout {

using Json = nlohmann::ordered_json;

// Returns the state as model text: a JSON string's own text (no quotes), any
// other value as Python's json.dumps(value, ensure_ascii=False) writes it.
std::string serialize_state(const Json& state) noexcept;

// Functions that return plain values are noexcept: running out of memory
// ends the process.

// The model's special tokens, all required in the config.
struct SpecialTokens {
  std::uint32_t cls = 0;   // first token of every row
  std::uint32_t sep = 0;   // closes the instructions, the options and the state
  std::uint32_t pad = 0;   // filler of shorter rows in a batch (runner only)
  std::uint32_t mask = 0;  // the marker placed before each option
  std::string mask_text;   // the mask's written form, blanked out of every text
};

// One encoded question.
struct VeskRow {
  std::vector<std::uint32_t> ids;      // at most max_len ids
  std::vector<std::uint64_t> markers;  // position of each option's mask, in option order
  bool truncated = false;              // the row holds less than the whole state
};

// The layout's settings, as read from the config (no validation of its own).
// Immutable; any number of threads may use one instance at once.
struct VeskLayout {
  SpecialTokens special_tokens;
  std::uint64_t max_len = 0;       // longest row, in tokens
  std::uint64_t head_max_len = 0;  // budget of instructions plus options

  // Returns `text` with every non-overlapping occurrence of mask_text,
  // found left to right, replaced by one blank. An empty mask_text matches at
  // every character boundary.
  std::string scrub(std::string_view text) const noexcept;

  // Tokenizes the scrubbed state text once per run. Encoder errors come back
  // unchanged.
  Result<std::vector<std::uint32_t>> encode_state(const TokenEncoder& encoder,
                                                  std::string_view state_text) const noexcept;

  // Builds the row of one question from the run's state ids. Fails with the
  // encoder's error, or with Error::TooManyOptions (empty question id,
  // head_max_len = this layout's head_max_len) when a marker would fall at or
  // beyond max_len; the runner attaches the id.
  Result<VeskRow> encode(const TokenEncoder& encoder, const std::vector<std::uint32_t>& state_ids,
                         const question::Question& question) const noexcept;
};

}  // namespace mevaro_decision::layout
