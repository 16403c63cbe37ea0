// A decision request: one JSON state, the decision model that is to answer,
// and typed questions about the state keyed by id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"

namespace tovra::decision {

// One typed question. Instructions and criteria are JSON values held whole,
// with object members in the order they were read. Unknown members are
// skipped on reading and never written.
struct Question {
  // Does a statement hold. Criteria are optional; null reads as none.
  struct Noul {
    json::Value instructions;
    std::optional<json::Value> criteria;
    friend bool operator==(const Noul&, const Noul&) = default;
  };
  // Which one of the named options applies: option name to description,
  // ordered by the bytes of the names.
  struct Choice {
    json::Value instructions;
    std::map<std::string, json::Value> criteria;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  // Which level applies: level descriptions, index 0 first.
  struct Score {
    json::Value instructions;
    std::vector<json::Value> criteria;
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<Noul, Choice, Score> kind;

  const json::Value& instructions() const;

  // Reads the object form, tagged by "type" ("noul", "choice", "score")
  // standing anywhere, or the array [type, instructions, criteria]. Throws
  // tovra::Error with the reader's text ("missing field `instructions`",
  // "unknown variant `Choice`, expected one of `noul`, `choice`, `score`",
  // "invalid type: sequence, expected a map", ...). With `tag_indices`
  // the tag may also be the unsigned integer 0, 1 or 2 (noul, choice,
  // score), as the resident protocol's evaluate lines allow.
  static Question from_json(const json::Ref& value, bool tag_indices = false);

  // The written form: "type", "instructions", then "criteria" (left out for
  // a noul without criteria).
  json::Value to_value() const;
  void write(std::string& out) const;

  friend bool operator==(const Question&, const Question&) = default;
};

// A plain value; copies are deep. Nothing is checked on reading beyond the
// form: call validate() before handing the request to a backend.
struct DecisionRequest {
  json::Value state;  // any value; null is refused by validate()
  std::string model;
  std::map<std::string, Question> questions;  // ordered by the bytes of the ids

  // Reads the object form (state, model and questions required, other
  // members skipped, a question id given twice keeping its last question)
  // or the array [state, model, questions]. Throws tovra::Error with the
  // reader's text; from a json::Document a repeated field is refused and
  // the position is added. `tag_indices` is passed to Question::from_json.
  static DecisionRequest from_json(const json::Ref& value, bool tag_indices = false);
  // Parses `text` as one JSON value and reads it as above.
  static DecisionRequest from_json_text(std::string_view text);

  // Returns normally when the request may be evaluated, else throws
  // tovra::Error (no causes) with the first failure: "Choose a decision
  // model.", "Supply state and between 1 and 64 decision questions.",
  // "Decision request exceeds its size limit." (compact text over
  // kMaxBytes), then per question in id order "Decision question IDs cannot
  // be empty.", "Decision question <id> needs instructions.", "Decision
  // choice <id> needs 2 to 255 named options.", "Decision score <id> needs 2
  // to 10 levels.". Changes nothing.
  void validate() const;

  // The compact JSON text {"state":...,"model":...,"questions":{...}} with
  // questions in id order; the bytes the size limit counts and the body a
  // hosted service receives. Never throws except bad_alloc.
  std::string to_json() const;
  void write(std::string& out) const;
  // The same as a JSON value.
  json::Value to_value() const;

  static constexpr std::size_t kMaxBytes = 2'000'000;
  static constexpr std::size_t kMaxQuestions = 64;

  friend bool operator==(const DecisionRequest&, const DecisionRequest&) = default;
};

// Hooks json::RecordReader finds for fields holding these records.
inline void decode(const json::Ref& v, Question& out) { out = Question::from_json(v); }
inline void decode(const json::Ref& v, DecisionRequest& out) { out = DecisionRequest::from_json(v); }

}  // namespace tovra::decision
