/*
 * Reads decision requests from JSON, checks them and writes them out again. Reading goes from the
 * request down to each question, where the tag picks the variant and the variant picks the fields
 * to read. Limits on counts and blank texts are left to validate(). Two writers produce the same
 * document, one appending text straight to a string and one building a JSON tree, so a change to
 * the form has to be made in both.
 */
#include "decision/request.h"

#include <array>

#include "decision/tagged.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::decision {

namespace {

// A name's position is the index of its alternative in Question::kind. Reading switches on it and
// both writers look the name up by kind.index(), so the two orders must stay equal.
constexpr std::array<std::string_view, 3> kQuestionTypes = {"noul", "choice", "score"};

}  // namespace

// ---- Question ----

const json::Value& Question::instructions() const {
  // The spelled-out return type makes the lambda yield a reference into the held alternative. A
  // deduced type would yield a copy, and the reference returned from here would dangle.
  return std::visit([](const auto& q) -> const json::Value& { return q.instructions; }, kind);
}

Question Question::from_json(const json::Ref& value, bool tag_indices) {
  const std::size_t type = tagged::read_tag(value, "type", kQuestionTypes, "internally tagged enum Question",
                                            tag_indices ? tagged::TagForm::kNameOrIndex : tagged::TagForm::kName);
  // The reader keeps a reference to `out`, so each case below declares its record before the field
  // table that fills it.
  const auto read_instructions = [](json::Value& out) {
    return [&out](const json::Ref& v) { out = v.value(); };
  };
  Question q;
  switch (type) {
    case 0: {
      Noul n;
      const tagged::Field fields[] = {
          {"instructions", json::Need::Required, read_instructions(n.instructions)},
          {"criteria", json::Need::Option, [&](const json::Ref& v) { json::decode(v, n.criteria); }},
      };
      tagged::read_fields(value, "type", "Question::Noul", fields, json::Unknown::Ignore);
      q.kind = std::move(n);
      break;
    }
    case 1: {
      Choice c;
      const tagged::Field fields[] = {
          {"instructions", json::Need::Required, read_instructions(c.instructions)},
          {"criteria", json::Need::Required,
           [&](const json::Ref& v) {
             c.criteria.clear();
             tagged::read_map(v, [&](std::string_view name, const json::Ref& d) {
               // Should a name arrive twice, the later description replaces the earlier one.
               c.criteria.insert_or_assign(std::string(name), d.value());
             });
           }},
      };
      tagged::read_fields(value, "type", "Question::Choice", fields, json::Unknown::Ignore);
      q.kind = std::move(c);
      break;
    }
    default: {
      Score s;
      const tagged::Field fields[] = {
          {"instructions", json::Need::Required, read_instructions(s.instructions)},
          {"criteria", json::Need::Required,
           [&](const json::Ref& v) {
             if (!v->is_array()) v.invalid_type("a sequence");
             // Array position becomes the level number: ["low", "high"] makes "low" level 0 and
             // "high" level 1.
             s.criteria.assign(v->begin(), v->end());
           }},
      };
      tagged::read_fields(value, "type", "Question::Score", fields, json::Unknown::Ignore);
      q.kind = std::move(s);
      break;
    }
  }
  return q;
}

json::Value Question::to_value() const {
  json::Value out = json::Value::object();
  out["type"] = std::string(kQuestionTypes[kind.index()]);
  out["instructions"] = instructions();
  if (const auto* n = std::get_if<Noul>(&kind)) {
    if (n->criteria) out["criteria"] = *n->criteria;
  } else if (const auto* c = std::get_if<Choice>(&kind)) {
    // The names of a map are unique: appended as they are, not through the
    // object's own lookup, which scans its members.
    json::Value::object_t criteria;
    criteria.reserve(c->criteria.size());
    for (const auto& [name, description] : c->criteria) criteria.emplace_back(name, description);
    out["criteria"] = std::move(criteria);
  } else {
    const auto& s = std::get<Score>(kind);
    // The empty array is set before the loop, so a score without levels still gets a "criteria"
    // member.
    out["criteria"] = json::Value::array();
    for (const auto& level : s.criteria) out["criteria"].push_back(level);
  }
  return out;
}

// Appends to `out` without clearing it, which lets DecisionRequest::write() build the whole
// document in one string. Members follow the same order as in to_value().
void Question::write(std::string& out) const {
  out += "{\"type\":";
  json::write_string(out, kQuestionTypes[kind.index()]);
  out += ",\"instructions\":";
  json::dump_to(out, instructions());
  if (const auto* n = std::get_if<Noul>(&kind)) {
    if (n->criteria) {
      out += ",\"criteria\":";
      json::dump_to(out, *n->criteria);
    }
  } else if (const auto* c = std::get_if<Choice>(&kind)) {
    out += ",\"criteria\":{";
    bool first = true;
    for (const auto& [name, description] : c->criteria) {
      // The comma goes before each entry but the first, so no trailing comma can arise and an
      // empty map gives {}.
      if (!first) out += ',';
      first = false;
      json::write_string(out, name);
      out += ':';
      json::dump_to(out, description);
    }
    out += '}';
  } else {
    out += ",\"criteria\":[";
    bool first = true;
    for (const auto& level : std::get<Score>(kind).criteria) {
      if (!first) out += ',';
      first = false;
      json::dump_to(out, level);
    }
    out += ']';
  }
  out += '}';
}

// ---- DecisionRequest ----

DecisionRequest DecisionRequest::from_json(const json::Ref& value, bool tag_indices) {
  DecisionRequest r;
  json::RecordReader reader("DecisionRequest");
  reader.field("state", json::Need::Required, r.state)
      .field("model", json::Need::Required, r.model)
      .field("questions", json::Need::Required, [&](const json::Ref& v) {
        r.questions.clear();
        tagged::read_map(v, [&](std::string_view id, const json::Ref& q) {
          // Passes the tag setting down, so one call reads all its questions under the same rule.
          r.questions.insert_or_assign(std::string(id), Question::from_json(q, tag_indices));
        });
      });
  reader.read(value);
  return r;
}

DecisionRequest DecisionRequest::from_json_text(std::string_view text) {
  // Held in a local so that the parsed document outlives the read; the returned request has its
  // own copies of the values.
  const json::Document doc(text);
  return from_json(doc.root());
}

// Stops at the first failure, with checks on the whole request ahead of those on single questions.
// A noul has no check of its own beyond the ID and instructions, because its criteria are
// optional.
void DecisionRequest::validate() const {
  if (text::is_blank(model)) throw Error("Choose a decision model.");
  if (state.is_null() || questions.empty() || questions.size() > kMaxQuestions)
    throw Error("Supply state and between 1 and 64 decision questions.");
  // Serializes the whole request just to count its bytes, so the cheaper checks come first.
  // Exactly 2,000,000 bytes still pass.
  if (to_json().size() > kMaxBytes) throw Error("Decision request exceeds its size limit.");
  for (const auto& [id, question] : questions) {
    // Checked before the other question errors, which quote the ID and would be unreadable with a
    // blank one.
    if (text::is_blank(id)) throw Error("Decision question IDs cannot be empty.");
    const json::Value& instructions = question.instructions();
    // Null and blank strings count as missing. Any other JSON value passes, even an empty object
    // or the number 0.
    if (instructions.is_null() ||
        (instructions.is_string() && text::is_blank(instructions.get_ref<const std::string&>())))
      throw Error("Decision question " + id + " needs instructions.");
    if (const auto* c = std::get_if<Question::Choice>(&question.kind)) {
      // Map keys are unique, so the size counts distinct names. One blank name among otherwise
      // good ones fails the whole question with the same message as a wrong count.
      bool ok = c->criteria.size() >= 2 && c->criteria.size() <= 255;
      for (const auto& option : c->criteria) ok = ok && !text::is_blank(option.first);
      if (!ok) throw Error("Decision choice " + id + " needs 2 to 255 named options.");
    } else if (const auto* s = std::get_if<Question::Score>(&question.kind)) {
      if (s->criteria.size() < 2 || s->criteria.size() > 10)
        throw Error("Decision score " + id + " needs 2 to 10 levels.");
    }
  }
}

void DecisionRequest::write(std::string& out) const {
  out += "{\"state\":";
  json::dump_to(out, state);
  out += ",\"model\":";
  json::write_string(out, model);
  out += ",\"questions\":{";
  bool first = true;
  for (const auto& [id, question] : questions) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, id);
    out += ':';
    question.write(out);
  }
  out += "}}";
}

std::string DecisionRequest::to_json() const {
  std::string out;
  write(out);
  return out;
}

json::Value DecisionRequest::to_value() const {
  json::Value out = json::Value::object();
  out["state"] = state;
  out["model"] = model;
  // Appended as they are, like a choice's options (ids are unique).
  json::Value::object_t qs;
  qs.reserve(questions.size());
  // Reserved above to the exact count, so appending does not reallocate.
  for (const auto& [id, question] : questions) qs.emplace_back(id, question.to_value());
  out["questions"] = std::move(qs);
  return out;
}

}  // namespace tovra::decision
