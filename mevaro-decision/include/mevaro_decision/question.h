// Typed questions (choice, score, noul) parsed from their JSON definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"

namespace mevaro_decision::question {

using Json = nlohmann::ordered_json;

// The kind of a question. The values are fixed: they index name tables and
// per-kind calibration temperatures.
enum class QuestionKind : std::uint8_t { Choice = 0, Score = 1, Noul = 2 };

// Returns "choice", "score" or "noul".
std::string_view kind_name(QuestionKind kind) noexcept;

// A choice question's options: label -> description, in option order.
// Descriptions are JSON null for labels given as a list.
using ChoiceCriteria = nlohmann::ordered_map<std::string, Json>;

// A score question's levels: level i at index i.
struct ScoreCriteria {
  std::vector<Json> levels;
};

// A noul question's optional descriptions. A JSON null that was given is
// present (holds null); a description that was not given is std::nullopt.
struct NoulCriteria {
  std::optional<Json> false_description;
  std::optional<Json> true_description;
};

// The criteria of a question; the alternative always matches Question::kind.
using Criteria = std::variant<ChoiceCriteria, ScoreCriteria, NoulCriteria>;

// One parsed question. A plain value; once built it is only read, so it may
// be shared between threads.
struct Question {
  QuestionKind kind = QuestionKind::Choice;
  std::string instructions;
  Criteria criteria;
  // The whole definition object exactly as given, members in their order.
  Json definition;

  // Checks one definition. `id` is used only in messages. Every failure is
  // Error::Invalid with the text "question {id}: {message}".
  static Result<Question> parse(std::string_view id, const Json& definition) noexcept;

  // The number of options: labels, levels, or 2 for a noul question.
  std::size_t option_count() const noexcept;

  // One text per option, in option order ("label: description",
  // "level 0: ...", "false: ..." / "true: ..."). Cannot fail.
  std::vector<std::string> render_options() const noexcept;
};

// Question id -> question, in the order of the input object.
using QuestionMap = nlohmann::ordered_map<std::string, Question>;

// Parses an object of question id -> definition. The first failing
// definition in document order ends the call; every failure is
// Error::Invalid. Never throws.
Result<QuestionMap> parse_questions(const Json& value) noexcept;

}  // namespace mevaro_decision::question
