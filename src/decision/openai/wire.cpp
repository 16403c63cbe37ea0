/*
 * Converts between the program's decision types and the JSON of the hosted service. Outgoing, each
 * question becomes an object with a type, a name, instructions and, for choices and scores, a list
 * of options. Incoming, the reply is read into a list of named answers, where a type tag selects
 * which members are read. Both directions depend on tables whose order must match the variant or
 * the switch that uses them. Only the form is checked here; whether the answers fit the questions
 * is left to the client's mapping.
 */
#include "decision/openai/wire.h"

#include <array>

#include "decision/tagged.h"
#include "support/json_write.h"

namespace tovra::decision::openai {

namespace {

// The position in this table is the case number in read_wire_answer, so the two must change
// together.
constexpr std::array<std::string_view, 4> kAnswerTypes = {"predicate", "choice", "score", "refusal"};
// Indexed by the active alternative of a question's kind, so the order must follow that variant.
constexpr std::array<std::string_view, 3> kQuestionTypes = {"predicate", "choice", "score"};

json::Value entry(std::string_view first_key, std::string first, const json::Value& description) {
  json::Value out = json::Value::object();
  out[std::string(first_key)] = std::move(first);
  out["description"] = text(description);
  return out;
}

void decode(const json::Ref& v, ChoiceProbability& out) {
  json::RecordReader r("ChoiceProbability");
  r.field("value", json::Need::Required, out.value).field("probability", json::Need::Required, out.probability);
  r.read(v);
}

void decode(const json::Ref& v, ScoreProbability& out) {
  json::RecordReader r("ScoreProbability");
  r.field("value", json::Need::Required, out.value)
      .field("label", json::Need::Required, out.label)
      .field("probability", json::Need::Required, out.probability);
  r.read(v);
}

// Declared ahead of read_list because argument-dependent lookup does not search an unnamed
// namespace; the template's call finds only the overloads already declared above it.
void decode(const json::Ref& value, NamedAnswer& out);

// The returned reader keeps a reference to its target, so the target must outlive it. The callers
// below meet this by using both within one block.
std::function<void(const json::Ref&)> read_double(double& out) {
  return [&out](const json::Ref& v) { out = json::read_f64(v); };
}

template <class T>
std::function<void(const json::Ref&)> read_list(std::vector<T>& out) {
  return [&out](const json::Ref& v) {
    if (!v->is_array()) v.invalid_type("a sequence");
    // The target is emptied first, so a list read into it replaces earlier contents instead of
    // adding to them.
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item;
      decode(v.at(i), item);
      out.push_back(std::move(item));
    }
  };
}

// The answer's members sit beside "name" in one object; the variants skip
// "name" as a member they do not know.
WireAnswer read_wire_answer(const json::Ref& value) {
  // The tag decides everything that follows: "score" is at position 2, so case 2 reads the score,
  // its confidence and its list of probabilities.
  const std::size_t type = tagged::read_tag(value, "type", kAnswerTypes, "internally tagged enum WireAnswer",
                                            tagged::TagForm::kNameOrIndex);
  WireAnswer a;
  switch (type) {
    case 0: {
      WireAnswer::Predicate p{};
      const tagged::Field fields[] = {{"probability", json::Need::Required, read_double(p.probability)}};
      tagged::read_fields(value, "type", "WireAnswer::Predicate", fields, json::Unknown::Ignore);
      a.kind = p;
      break;
    }
    case 1: {
      WireAnswer::Choice c{};
      const tagged::Field fields[] = {
          {"choice", json::Need::Required, [&](const json::Ref& v) { c.choice = json::read_string(v); }},
          {"confidence", json::Need::Required, read_double(c.confidence)},
          {"probabilities", json::Need::Required, read_list(c.probabilities)},
      };
      tagged::read_fields(value, "type", "WireAnswer::Choice", fields, json::Unknown::Ignore);
      a.kind = std::move(c);
      break;
    }
    case 2: {
      WireAnswer::Score s{};
      const tagged::Field fields[] = {
          {"score", json::Need::Required, read_double(s.score)},
          {"confidence", json::Need::Required, read_double(s.confidence)},
          {"probabilities", json::Need::Required, read_list(s.probabilities)},
      };
      tagged::read_fields(value, "type", "WireAnswer::Score", fields, json::Unknown::Ignore);
      a.kind = std::move(s);
      break;
    }
    // Position 3, the refusal, is the one tag left. None of its other members are read, so
    // whatever text comes with it is dropped.
    default:
      a.kind = WireAnswer::Refusal{};
      break;
  }
  return a;
}

void decode(const json::Ref& value, NamedAnswer& out) {
  if (!value->is_object()) value.invalid_type("struct NamedAnswer");
  bool seen = false;
  // The name is cleared first, so a missing one stays empty and is later refused by the client as
  // a mismatched name.
  out.name.reset();
  for (const auto& member : value.members()) {
    // The loop passes over the other members, which belong to the answer, and does not stop at the
    // first name, so that a second one is caught.
    if (member.key != "name") continue;
    if (seen) member.fail_key("duplicate field `name`");
    seen = true;
    json::decode(member.value, out.name);
  }
  out.answer = read_wire_answer(value);
}

}  // namespace

std::string text(const json::Value& value) {
  // A string goes out as it is, without quotes, while other values become JSON text: the string
  // yes stays yes, and an object becomes {"a":1}.
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

json::Value choice_entries(const std::map<std::string, json::Value>& criteria) {
  json::Value out = json::Value::array();
  // The map yields labels in ascending order, whatever order the caller added them in.
  for (const auto& [label, description] : criteria) out.push_back(entry("value", label, description));
  return out;
}

json::Value score_levels(const std::vector<json::Value>& criteria) {
  json::Value out = json::Value::array();
  // A level's label is its position, so three criteria give "0", "1" and "2". The client's score
  // mapping expects the same texts back.
  for (std::size_t i = 0; i < criteria.size(); ++i) out.push_back(entry("label", std::to_string(i), criteria[i]));
  return out;
}

json::Value wire_question(std::string_view id, const Question& question) {
  json::Value out = json::Value::object();
  out["type"] = std::string(kQuestionTypes[question.kind.index()]);
  out["name"] = std::string(id);
  std::string instructions = text(question.instructions());
  if (const auto* n = std::get_if<Question::Noul>(&question.kind)) {
    // A predicate has no member of its own for criteria, so they are added to the instructions on
    // a new line: "Is it late?" with criteria "after 9" becomes "Is it late?", a line break, then
    // "Criteria: after 9".
    if (n->criteria) instructions += "\nCriteria: " + text(*n->criteria);
  }
  out["instructions"] = std::move(instructions);
  if (const auto* c = std::get_if<Question::Choice>(&question.kind)) {
    out["choices"] = choice_entries(c->criteria);
  } else if (const auto* s = std::get_if<Question::Score>(&question.kind)) {
    out["levels"] = score_levels(s->criteria);
  }
  return out;
}

json::Value request_body(const DecisionRequest& request) {
  json::Value out = json::Value::object();
  out["model"] = request.model;
  out["input"] = text(request.state);
  json::Value questions = json::Value::array();
  // Questions go out in ascending id order, the same order in which the client later pairs answers
  // with questions.
  for (const auto& [id, question] : request.questions) questions.push_back(wire_question(id, question));
  out["questions"] = std::move(questions);
  return out;
}

Response Response::from_json(const json::Ref& value) {
  Response r;
  json::RecordReader reader("Response");
  reader.field("model", json::Need::Required, r.model)
      .field("answers", json::Need::Required, read_list(r.answers))
      .field("usage", json::Need::Required, r.usage);
  reader.read(value);
  return r;
}

Response Response::from_json_text(std::string_view text) {
  const json::Document doc(text);
  return from_json(doc.root());
}

}  // namespace tovra::decision::openai
