// The decision-endpoint layout "decision-endpoint-v1": one structured prompt
// row per question, with the position of the last token of every option
// block (the candidate endpoints) and of the row's last token (the query).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/question.h"
#include "mevaro_decision/token_encoder.h"

namespace mevaro_decision::decision {

using Json = nlohmann::ordered_json;

// The only prompt version this layout writes.
inline constexpr std::string_view kPromptVersion = "structured-segmented-candidate-endpoints-global-query-v2";

// What a choice label with a JSON null description shows.
enum class NullDescription : std::uint8_t {
  Null,  // the description stays null
  Key,   // the description becomes the label text
};

// One option as this layout sees it.
struct DecisionOption {
  std::string key;   // the label, the level index in decimal, or "false"/"true"
  Json description;  // taken unchanged from the question
};

// The encoded row of one question. Positions index input_ids.
struct DecisionRow {
  std::vector<std::uint32_t> input_ids;
  std::vector<std::uint64_t> cand_pos;  // last token of each option block, option order
  std::uint64_t query_pos = 0;          // the row's last token
};

// The layout's settings from the config. Immutable; any number of threads
// may use one instance at once. Failures are returned, never thrown.
struct DecisionLayout {
  std::string prompt_version;
  std::uint64_t max_row_tokens = 0;
  std::uint64_t min_options = 0;
  std::uint64_t max_options = 0;
  std::uint64_t max_score_levels = 0;
  NullDescription choice_null_description = NullDescription::Null;
  std::uint32_t pad = 0;  // batch filler, used only by the runner

  // Error::Invalid for another prompt version, a max_row_tokens of 0, or a
  // min_options outside 1..min(max_options, max_score_levels).
  Result<void> validate() const noexcept;

  // The options of one question, in option order. Fails with
  // TooManyOptions for a choice question over max_options, otherwise with
  // Invalid "question {quoted id}: {message}".
  Result<std::vector<DecisionOption>> options(std::string_view id,
                                              const question::Question& question) const noexcept;

  // Builds the question's row from its pieces (head, one block per option,
  // tail), each encoded on its own. Fails as options() does, with the
  // encoder's error, or (Invalid) when the row exceeds max_row_tokens.
  Result<DecisionRow> encode(const layout::TokenEncoder& encoder, const Json& state, std::string_view id,
                             const question::Question& question) const noexcept;
};

// The state text: a JSON string's own text, any other value its
// dumps_canonical text.
std::string payload(const Json& state) noexcept;

}  // namespace mevaro_decision::decision
