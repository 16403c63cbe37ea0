// The Ruxa pointer layout "ruxa-pointer-v1": one token row per question, the
// state written as an indented outline, the instructions, every option
// between an opening and a closing marker, and a final decide token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::ruxa {

using Json = nlohmann::ordered_json;

// The model's marker token ids.
struct RuxaTokens {
  std::uint32_t state = 0;         // opens the state part
  std::uint32_t question = 0;      // opens the question part
  std::uint32_t option_open = 0;   // before each option
  std::uint32_t option_close = 0;  // after each option; its position is scored
  std::uint32_t decide = 0;        // ends the row
  std::uint32_t pad = 0;           // batch filler, used only by the runner
};

// The encoded state of one run, shared by all of the run's questions.
struct RuxaState {
  std::vector<std::uint32_t> ids;  // the state token, then the kept state tokens
  std::uint64_t tokens = 0;        // tokens of the whole state text, before cutting
  bool truncated = false;          // state tokens were cut off
};

// One question's row.
struct RuxaRow {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> opt_pos;  // each option's option_close position
  std::uint64_t decide_pos = 0;        // the decide token, always the last position
};

// A question's texts before tokenizing.
struct RenderedQuestion {
  std::string instructions;
  std::vector<std::string> options;
};

// Functions that return plain values are noexcept: running out of memory
// ends the process. The others return their failures as values.

// The layout's settings from the config. Immutable; any number of threads
// may use one instance at once.
struct RuxaLayout {
  std::uint64_t max_state_tokens = 0;  // the state part, its marker included
  std::uint64_t max_row_tokens = 0;    // the longest row the model accepts
  std::uint64_t min_options = 0;
  std::uint64_t max_options = 0;
  RuxaTokens special_tokens;

  // Error::Invalid when a limit is 0 or min_options does not fit max_options.
  Result<void> validate() const noexcept;

  // Renders, escapes and tokenizes the state, keeping its first
  // max_state_tokens - 1 tokens. Encoder errors come back unchanged.
  Result<RuxaState> encode_state(const layout::TokenEncoder& encoder,
                                 const Json& state) const noexcept;

  // The instructions and option texts of a question. Fails (Invalid) for a
  // choice question whose criteria are not an object, for too few options,
  // and with TooManyOptions (head_max_len = max_options) for too many.
  Result<RenderedQuestion> render_question(std::string_view id,
                                           const question::Question& question) const noexcept;

  // Builds one row from the run's state ids. Fails as render_question does,
  // with the encoder's error, or (Invalid) when the row is longer than
  // max_row_tokens; the state is never cut here.
  Result<RuxaRow> encode(const layout::TokenEncoder& encoder,
                         const std::vector<std::uint32_t>& state_ids, std::string_view id,
                         const question::Question& question) const noexcept;
};

// Returns `text` itself when it holds no "<|"; otherwise writes into
// `storage` the text with every "<|NAME|>" (NAME letters, digits and
// underscores, not empty) rewritten to "<¦NAME¦>" (U+00A6) and returns a
// view of it.
std::string_view escape_delimiters(std::string_view text, std::string& storage) noexcept;

// The outline text of a JSON value at an indent of two blanks per `depth`.
// Works without recursion, so any nesting depth is safe.
std::string render_value(const Json& value, std::size_t depth) noexcept;

// `name`, or "name: description" when `description` is present (non-null
// pointer), not null and not the empty string.
std::string option_text(std::string_view name, const Json* description) noexcept;

}  // namespace mevaro_decision::ruxa
