// The two JSON documents exchanged with the hosted OpenAI Decisions service:
// the request body built from a decision request, and the reply records read
// back before they are mapped onto this program's answers.
//
// The service's form differs from ours: a noul question is a "predicate"
// question; questions travel as an ordered array of objects that carry their
// id as "name"; the state travels as one text, "input"; and the answers come
// back as an ordered array of named answers, one kind of which ("refusal")
// has no counterpart here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decision/request.h"
#include "decision/response.h"
#include "support/json.h"

namespace tovra::decision::openai {

// ---- Request body. Building it never fails. ----

// The text of a JSON value: a string's content as it is (no quotes, no
// escaping); any other value as its compact JSON text with object members
// in stored order ("null" for null).
std::string text(const json::Value& value);

// [{"value": label, "description": text(description)}, ...] in ascending
// byte order of the labels.
json::Value choice_entries(const std::map<std::string, json::Value>& criteria);

// [{"label": "0", "description": text(level)}, ...] in list order, labels
// counted from "0".
json::Value score_levels(const std::vector<json::Value>& criteria);

// One wire question: "type" ("predicate", "choice" or "score"), "name"
// (`id`), "instructions" (the text of the instructions; for a noul with
// criteria followed by "\nCriteria: " and the text of the criteria), then
// "choices" for a choice or "levels" for a score.
json::Value wire_question(std::string_view id, const Question& question);

// {"model": the request's model, "input": text(state), "questions": the wire
// questions in the request's order (ascending id)}.
json::Value request_body(const DecisionRequest& request);

// ---- Reply records. Each ignores members it does not name. ----

struct ChoiceProbability {
  std::string value;  // an option label
  double probability = 0;
  friend bool operator==(const ChoiceProbability&, const ChoiceProbability&) = default;
};

struct ScoreProbability {
  std::uint64_t value = 0;  // the level's zero-based position
  std::string label;
  double probability = 0;
  friend bool operator==(const ScoreProbability&, const ScoreProbability&) = default;
};

// An answer, tagged by "type" (standing anywhere; also the variant's
// position 0 to 3 in the order below).
struct WireAnswer {
  struct Predicate {
    double probability;
    friend bool operator==(const Predicate&, const Predicate&) = default;
  };
  struct Choice {
    std::string choice;
    double confidence;
    std::vector<ChoiceProbability> probabilities;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Score {
    double score;
    double confidence;
    std::vector<ScoreProbability> probabilities;
    friend bool operator==(const Score&, const Score&) = default;
  };
  // The service declined to answer; it carries nothing.
  struct Refusal {
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };

  std::variant<Predicate, Choice, Score, Refusal> kind;
  friend bool operator==(const WireAnswer&, const WireAnswer&) = default;
};

// "name" beside the members of one WireAnswer, in one object.
struct NamedAnswer {
  std::optional<std::string> name;  // a missing "name" and null both mean none
  WireAnswer answer;
  friend bool operator==(const NamedAnswer&, const NamedAnswer&) = default;
};

struct Response {
  std::string model;
  std::vector<NamedAnswer> answers;
  Usage usage;  // required here, unlike in a DecisionResponse

  // Reads the reply body: one JSON text (nesting limit, strict UTF-8, a key
  // repeated inside a record refused), the object form or the array [model,
  // answers, usage]. A named answer must be an object. Throws tovra::Error
  // with the reader's text, naming "struct Response", "struct NamedAnswer",
  // "struct variant WireAnswer::Predicate" (and Choice, Score), "struct
  // ChoiceProbability", "struct ScoreProbability" or "variant identifier";
  // a score probability's "value" must be an unsigned integer (1.0 fails).
  static Response from_json_text(std::string_view text);
  static Response from_json(const json::Ref& value);

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace tovra::decision::openai
