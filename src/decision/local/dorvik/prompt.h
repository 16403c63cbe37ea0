// Dorvik prompt compilation: every question of a request becomes one prompt
// that lists the question's candidate answers beside decision tokens, in the
// seeded slot order, so that the scorer can read which decision token the
// model would write next. The same request always compiles to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "decision/request.h"
#include "support/json.h"

namespace tovra::decision::local::dorvik {

// The pinned decision-slot vocabulary: slot s is the token text
// "<|decision_%03d|>" with token id kFirstDecisionToken + s.
inline constexpr std::uint32_t kFirstDecisionToken = 151669;
inline constexpr std::size_t kDecisionTokens = 256;
// A question presents 2 to this many candidates (slot 255 is the null token).
inline constexpr std::size_t kMaxCandidates = 255;
inline constexpr std::string_view kSchema = "dorvik-decision-prompt-v3-stable-slots";

// One possible answer of a question.
struct Candidate {
  std::string value;        // what the answer reports when it wins
  std::string label;        // its name in the prompt
  std::string description;  // its description in the prompt; may be empty
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One compiled question.
struct CompiledQuestion {
  std::string id;
  std::string prompt;
  // order[s]: the canonical index of the candidate presented in slot s.
  std::vector<std::uint32_t> order;
  std::vector<Candidate> candidates;  // canonical order
  Question question;
};

// The token texts of slots first .. end-1 back to back ("" when first >= end).
std::string decision_tokens(std::size_t first, std::size_t end);

// The text of a description: a string as it is, an object or array as
// canonical JSON, null as "". Throws "Dorvik instructions and criteria must
// be strings, objects, or arrays." for a boolean or a number.
std::string describe(const json::Value& value);

// The instructions' text, the type name ("noul", "choice", "score") and the
// candidates in canonical order: noul true then false ("yes"/"no", or the
// texts of criteria {"true", "false"}); choice options in byte order of
// their names; score levels in order, valued "0", "1", .... Throws the
// text-rule message above (null refused except for choice option values) or
// "Dorvik Noul criteria must contain exactly true and false.".
std::tuple<std::string, std::string, std::vector<Candidate>> candidates(const Question& question);

// Refuses a bare token of a description that looks like JSON: "NaN",
// "Infinity", "-Infinity" or a float that overflows ("Dorvik JSON
// descriptions require finite numbers."), and a run of "-" and digits that
// is neither an i64 nor a u64 ("Dorvik JSON description integers must fit
// the supported 64-bit range."). Everything else passes.
void check_json_number(std::string_view token);

// For a text that begins with "{" after white space: every bare token
// outside string literals goes through check_json_number (its error is
// thrown). Returns the text's JSON object when it is one, else nothing.
std::optional<json::Value> json_description(std::string_view text);

// One question's compiled prompt. `canonical_request` is the request value
// (compile's) written by the canonical writer; it seeds the order. Throws
// the errors of candidates(), "Dorvik supports 2 to 255 candidates." and
// those of json_description().
CompiledQuestion render_prompt(const std::string& id, const Question& question, std::string_view canonical_request,
                               const DecisionRequest& request);

// The request value compile() works from: request.to_value() with "criteria"
// null on every noul question that has none.
json::Value request_value(const DecisionRequest& request);

// Validates `request` (DecisionRequest::validate, its error unchanged) and
// compiles every question in ascending byte order of the ids; the first
// failure is thrown. Reads the request only.
std::vector<CompiledQuestion> compile(const DecisionRequest& request);

}  // namespace tovra::decision::local::dorvik
