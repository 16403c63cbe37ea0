// What a decision backend answers: the model that answered, one typed answer
// per question, and token usage where the backend reports it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "decision/request.h"
#include "support/json.h"

namespace tovra::decision {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  // Reads {"input_tokens","output_tokens"} (both required, integers in u64
  // range: 12.0 and -1 are refused; other keys skipped) or a 2-element
  // array. Throws tovra::Error with the reader's text.
  static Usage from_json(const json::Ref& value);
  json::Value to_value() const;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One typed answer. Maps are ordered by the bytes of their keys; level
// indices are decimal texts ("0" to "9").
// A default Answer is a noul answer of 0.
struct Answer {
  // The probability that the statement holds.
  struct Noul {
    double noul;
    friend bool operator==(const Noul&, const Noul&) = default;
  };
  struct Choice {
    std::string choice;
    std::map<std::string, double> probabilities;
    double confidence;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  // `score` is a position on the level scale, 0 the first level; it need
  // not be whole.
  struct Score {
    double score;
    std::map<std::string, json::Value> legend;
    std::map<std::string, double> probabilities;
    double confidence;
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<Noul, Choice, Score> kind;

  // Reads the object tagged by "type" (anywhere among the keys; other keys
  // skipped; every field of the variant required; any JSON number for a
  // double) or the array of the tag and the fields. Throws tovra::Error with
  // the reader's text.
  static Answer from_json(const json::Ref& value);
  // Reads the answer `value` describes (the engine's answer object), taking
  // it over. Throws as from_json().
  static Answer from_value(json::Value value);
  // Reads one answer from JSON text; a repeated field is refused.
  static Answer deserialize(std::string_view text);

  // {"type","noul"}, {"type","choice","probabilities","confidence"} or
  // {"type","score","legend","probabilities","confidence"}, doubles as
  // floats ("1.0").
  json::Value to_value() const;

  friend bool operator==(const Answer&, const Answer&) = default;
};

struct DecisionResponse {
  std::string model;
  std::map<std::string, Answer> answers;  // by question id
  std::optional<Usage> usage;

  // Reads the object form ("model" and "answers" required, "usage" missing
  // or null meaning none, other keys skipped) or the array of 2 or 3
  // values. Throws tovra::Error with the reader's text.
  static DecisionResponse from_json(const json::Ref& value);
  // Parses `text` as one JSON value and reads it as above.
  static DecisionResponse from_json_text(std::string_view text);

  // Returns normally when this response answers `request`, else throws
  // tovra::Error (no causes): "The decision model returned an incomplete
  // response." (blank model, or not one answer per question), "The
  // decision model omitted question <id>.", "The decision model returned an
  // invalid answer for <id>." (first failing question in id order). Looks
  // at the model name and the answers only; changes neither record.
  void validate_for(const DecisionRequest& request) const;

  // {"model","answers","usage"}, usage null when none.
  json::Value to_value() const;
  // The same as compact JSON text.
  std::string to_json() const;

  friend bool operator==(const DecisionResponse&, const DecisionResponse&) = default;
};

inline void decode(const json::Ref& v, Usage& out) { out = Usage::from_json(v); }
inline void decode(const json::Ref& v, Answer& out) { out = Answer::from_json(v); }
inline void decode(const json::Ref& v, DecisionResponse& out) { out = DecisionResponse::from_json(v); }

}  // namespace tovra::decision
