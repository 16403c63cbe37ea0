/*
 * Reads a backend's reply into typed answers, checks it against the request and writes it as JSON.
 * Reading settles the form alone: the tag of each answer picks its variant and the fields that
 * must be present. validate_for() then pairs questions with answers by ID and passes each pair to
 * the check for its kind. A reply that reads without error can still be refused there, so that
 * call belongs between reading and using the answers.
 */
#include "decision/response.h"

#include <array>
#include <cmath>

#include "decision/tagged.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::decision {

namespace {

// The order must match the alternatives of Answer::kind, and those must match Question::kind,
// since answer_fits() compares the two variants by index.
constexpr std::array<std::string_view, 3> kAnswerTypes = {"noul", "choice", "score"};

// The returned function refers to `out`, so the map has to outlive it. Answer::from_json() ensures
// this by declaring the record before its field table.
std::function<void(const json::Ref&)> read_probabilities(std::map<std::string, double>& out) {
  return [&out](const json::Ref& v) {
    out.clear();
    tagged::read_map(v, [&](std::string_view key, const json::Ref& p) {
      out.insert_or_assign(std::string(key), json::read_f64(p));
    });
  };
}

std::function<void(const json::Ref&)> read_double(double& out) {
  return [&out](const json::Ref& v) { out = json::read_f64(v); };
}

json::Value probabilities_value(const std::map<std::string, double>& probabilities) {
  json::Value out = json::Value::object();
  for (const auto& [key, p] : probabilities) out[key] = p;
  return out;
}

// Both ends are allowed: 0.0 and 1.0 pass, while 1.0001, NaN and the infinities fail.
bool in_range(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// Probabilities that are each in range and add up to 1 within a tolerance
// that absorbs the engines' four-decimal rounding.
bool sums_to_one(const std::map<std::string, double>& probabilities) {
  double sum = 0;
  for (const auto& [key, p] : probabilities) {
    // Checked value by value, so that 1.5 and -0.5 cannot pass by adding up to 1.
    if (!in_range(p)) return false;
    sum += p;
  }
  // Three options at 0.3333 add up to 0.9999 and pass; 0.5 and 0.47 give 0.97, which is 0.03 off,
  // and fail. An empty map sums to 0 and fails too.
  return std::fabs(sum - 1.0) <= 0.02;
}

bool choice_fits(const Question::Choice& q, const Answer::Choice& a) {
  if (!q.criteria.contains(a.choice)) return false;
  // Equal sizes, together with the loop below finding each answered name among the options, prove
  // that both sets of names are the same. For options a and b, an answer with a and c has the
  // right size but fails at c.
  if (a.probabilities.size() != q.criteria.size()) return false;
  for (const auto& [name, p] : a.probabilities)
    if (!q.criteria.contains(name)) return false;
  if (!in_range(a.confidence)) return false;
  return sums_to_one(a.probabilities);
}

bool score_fits(const Question::Score& q, const Answer::Score& a) {
  const std::size_t levels = q.criteria.size();
  // With 3 levels a score may lie from 0.0 to 2.0, so 1.5 passes and 2.1 fails. The count becomes
  // a double before 1 is subtracted: zero levels give -1.0 and refuse any score, where unsigned
  // arithmetic would wrap to a huge bound.
  if (!std::isfinite(a.score) || a.score < 0.0 || a.score > double(levels) - 1.0) return false;
  if (a.legend.size() != levels || a.probabilities.size() != levels) return false;
  for (std::size_t i = 0; i < levels; ++i) {
    // The sizes already match, so finding "0" up to the last index in both maps rules out extra
    // keys. A key such as "01" does not stand for level 1.
    const std::string key = std::to_string(i);
    if (!a.legend.contains(key) || !a.probabilities.contains(key)) return false;
  }
  return in_range(a.confidence) && sums_to_one(a.probabilities);
}

bool answer_fits(const Question& question, const Answer& answer) {
  // Must come first: the std::get calls below rely on question and answer holding the same kind
  // and would throw std::bad_variant_access otherwise.
  if (question.kind.index() != answer.kind.index()) return false;
  if (const auto* n = std::get_if<Answer::Noul>(&answer.kind)) return in_range(n->noul);
  if (const auto* c = std::get_if<Answer::Choice>(&answer.kind))
    return choice_fits(std::get<Question::Choice>(question.kind), *c);
  return score_fits(std::get<Question::Score>(question.kind), std::get<Answer::Score>(answer.kind));
}

}  // namespace

// ---- Usage ----

Usage Usage::from_json(const json::Ref& value) {
  Usage u;
  json::RecordReader r("Usage");
  r.field("input_tokens", json::Need::Required, u.input_tokens)
      .field("output_tokens", json::Need::Required, u.output_tokens);
  r.read(value);
  return u;
}

json::Value Usage::to_value() const {
  json::Value out = json::Value::object();
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  return out;
}

// ---- Answer ----

Answer Answer::from_json(const json::Ref& value) {
  const std::size_t type = tagged::read_tag(value, "type", kAnswerTypes, "internally tagged enum Answer");
  Answer a;
  switch (type) {
    case 0: {
      // The empty braces set the double to zero; the member has no initializer of its own.
      Noul n{};
      const tagged::Field fields[] = {{"noul", json::Need::Required, read_double(n.noul)}};
      tagged::read_fields(value, "type", "Answer::Noul", fields, json::Unknown::Ignore);
      a.kind = n;
      break;
    }
    case 1: {
      Choice c{};
      const tagged::Field fields[] = {
          {"choice", json::Need::Required, [&](const json::Ref& v) { c.choice = json::read_string(v); }},
          {"probabilities", json::Need::Required, read_probabilities(c.probabilities)},
          {"confidence", json::Need::Required, read_double(c.confidence)},
      };
      tagged::read_fields(value, "type", "Answer::Choice", fields, json::Unknown::Ignore);
      a.kind = std::move(c);
      break;
    }
    default: {
      Score s{};
      const tagged::Field fields[] = {
          {"score", json::Need::Required, read_double(s.score)},
          {"legend", json::Need::Required,
           [&](const json::Ref& v) {
             s.legend.clear();
             tagged::read_map(v, [&](std::string_view key, const json::Ref& entry) {
               s.legend.insert_or_assign(std::string(key), entry.value());
             });
           }},
          {"probabilities", json::Need::Required, read_probabilities(s.probabilities)},
          {"confidence", json::Need::Required, read_double(s.confidence)},
      };
      tagged::read_fields(value, "type", "Answer::Score", fields, json::Unknown::Ignore);
      a.kind = std::move(s);
      break;
    }
  }
  return a;
}

// The by-value parameter lives until the read is done, so the Ref made from it stays valid
// throughout.
Answer Answer::from_value(json::Value value) { return from_json(json::Ref(value)); }

Answer Answer::deserialize(std::string_view text) {
  const json::Document doc(text);
  return from_json(doc.root());
}

json::Value Answer::to_value() const {
  json::Value out = json::Value::object();
  // Writes the name that from_json() maps back to the same alternative.
  out["type"] = std::string(kAnswerTypes[kind.index()]);
  if (const auto* n = std::get_if<Noul>(&kind)) {
    out["noul"] = n->noul;
  } else if (const auto* c = std::get_if<Choice>(&kind)) {
    out["choice"] = c->choice;
    out["probabilities"] = probabilities_value(c->probabilities);
    out["confidence"] = c->confidence;
  } else {
    const auto& s = std::get<Score>(kind);
    out["score"] = s.score;
    json::Value legend = json::Value::object();
    for (const auto& [key, entry] : s.legend) legend[key] = entry;
    out["legend"] = std::move(legend);
    out["probabilities"] = probabilities_value(s.probabilities);
    out["confidence"] = s.confidence;
  }
  return out;
}

// ---- DecisionResponse ----

DecisionResponse DecisionResponse::from_json(const json::Ref& value) {
  DecisionResponse r;
  json::RecordReader reader("DecisionResponse");
  reader.field("model", json::Need::Required, r.model)
      .field("answers", json::Need::Required,
             [&](const json::Ref& v) {
               r.answers.clear();
               tagged::read_map(v, [&](std::string_view id, const json::Ref& a) {
                 // One malformed answer throws out of the whole read; no partial response is
                 // returned.
                 r.answers.insert_or_assign(std::string(id), Answer::from_json(a));
               });
             })
      .field("usage", json::Need::Default, r.usage);
  reader.read(value);
  return r;
}

DecisionResponse DecisionResponse::from_json_text(std::string_view text) {
  const json::Document doc(text);
  return from_json(doc.root());
}

void DecisionResponse::validate_for(const DecisionRequest& request) const {
  // The model name has to be non-blank but is not compared with the one requested. The equal count
  // matters for the loop below: once each question ID is found, no surplus answer can remain.
  // Questions q1 and q2 answered as q1 and q3 pass here and fail at q2.
  if (text::is_blank(model) || answers.size() != request.questions.size())
    throw Error("The decision model returned an incomplete response.");
  for (const auto& [id, question] : request.questions) {
    const auto it = answers.find(id);
    if (it == answers.end()) throw Error("The decision model omitted question " + id + ".");
    if (!answer_fits(question, it->second))
      throw Error("The decision model returned an invalid answer for " + id + ".");
  }
}

json::Value DecisionResponse::to_value() const {
  json::Value out = json::Value::object();
  out["model"] = model;
  json::Value as = json::Value::object();
  for (const auto& [id, answer] : answers) as[id] = answer.to_value();
  out["answers"] = std::move(as);
  // Both branches need one type, hence the explicit null value. Reading it back gives an empty
  // optional again.
  out["usage"] = usage ? usage->to_value() : json::Value(nullptr);
  return out;
}

std::string DecisionResponse::to_json() const { return json::dump(to_value()); }

}  // namespace tovra::decision
