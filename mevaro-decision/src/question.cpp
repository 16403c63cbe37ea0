/*
 * Turns JSON question definitions into typed Question values and writes their answer options as
 * text. Parsing starts at an object of id to definition, hands each entry to Question::parse, and
 * stops at the first error, which comes back through Result instead of an exception. The
 * question's kind decides which criteria alternative is stored, so kind and criteria are set
 * together and the counting and rendering methods rely on that pairing. A copy of the raw
 * definition stays in the Question beside the parsed fields, for readers that need the members as
 * they were given.
 */
#include "mevaro_decision/question.h"

#include <exception>
#include <new>
#include <unordered_set>

#include "json_core/keyed_hash.h"
#include "json_util.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_decision::question {

namespace {

using detail::kind_name;

// Indexed by the numeric value of QuestionKind, so the order here must follow the enumerators.
constexpr std::string_view kKindNames[] = {"choice", "score", "noul"};

// Scalars go through nlohmann's compact writer, as the message form asks;
// containers are walked here without recursion, since a caller-built value
// may nest deeper than the writer's recursion could take.
std::string compact_json(const Json& v) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; the strict default would throw while an
  // error message is being built.
  auto scalar = [](const Json& s) {
    return s.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (!v.is_structured()) return scalar(v);
  // One open container with its next child. While first is set, no comma is due.
  struct Frame {
    const Json* container;
    Json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& c) {
    out += c.is_array() ? '[' : '{';
    stack.push_back({&c, c.begin(), true});
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->end()) {
      out += f.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (f.container->is_object()) {
      // Wrapping the key in a Json string gives it the same quoting and escaping as a string
      // value.
      out += scalar(Json(f.it.key()));
      out += ':';
    }
    const Json& item = *f.it;
    // Step past the item before opening it: the push may reallocate the stack and leave f
    // dangling. For {"a":[1,2]} the output grows as {, "a":, [, 1, a comma, 2, ], }.
    ++f.it;
    if (item.is_structured()) {
      open(item);  // invalidates f
    } else {
      out += scalar(item);
    }
  }
  return out;
}

// Lower-cases ASCII letters only. For matching against "true" and "false"
// this equals full Unicode lower-casing: no non-ASCII character lower-cases
// to any of those letters.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank_description(const std::optional<Json>& d) { return !d || detail::is_blank(*d); }

// Puts the question id in front, so id q1 with message "bad" reads "question q1: bad".
Error wrapped(std::string_view id, std::string_view message) {
  std::string text = "question ";
  text += id;
  text += ": ";
  text += message;
  return Error::invalid(std::move(text));
}

// Checks run in the order object, type, instructions, criteria, and the first failure is the one
// reported. The result owns its data: strings are copied and JSON values go through deep_copy.
Result<Question> parse_definition(std::string_view id, const Json& definition) {
  if (!definition.is_object()) {
    return wrapped(id, std::string("definition must be an object, got ") + kind_name(definition));
  }
  Question q;
  auto type_it = definition.find("type");
  // Stays empty when the member is missing or not a string, which leads to the unknown-type
  // branch. There {"type": 3} is reported as "unknown type 3", and a missing type is shown as
  // null.
  std::string_view type;
  if (type_it != definition.end() && type_it->is_string()) {
    type = type_it->get_ref<const std::string&>();
  }
  if (type == "choice") {
    q.kind = QuestionKind::Choice;
  } else if (type == "score") {
    q.kind = QuestionKind::Score;
  } else if (type == "noul") {
    q.kind = QuestionKind::Noul;
  } else {
    std::string shown = type_it == definition.end() ? "null" : compact_json(*type_it);
    return wrapped(id, "unknown type " + shown + "; use one of [\"choice\", \"noul\", \"score\"]");
  }

  // The member has to exist, but its value may be of any JSON type, null and the empty string
  // included.
  auto instr_it = definition.find("instructions");
  if (instr_it == definition.end()) {
    return wrapped(id, "no 'instructions'; add the text the model should answer");
  }
  // A string is taken as it is; any other value is stored as its JSON text.
  q.instructions = instr_it->is_string() ? instr_it->get_ref<const std::string&>()
                                         : pyjson::dumps(*instr_it, true);

  // Points into definition. Missing criteria and an explicit null both leave it null, so the cases
  // below treat them alike.
  const Json* criteria = nullptr;
  auto crit_it = definition.find("criteria");
  if (crit_it != definition.end() && !crit_it->is_null()) criteria = &*crit_it;

  switch (q.kind) {
    case QuestionKind::Choice: {
      ChoiceCriteria labels;
      if (criteria && criteria->is_array()) {
        if (criteria->empty()) return wrapped(id, "a choice question needs at least one criterion");
        // All labels are checked before any is used, because get_ref in the second loop throws on
        // a value that is not a string.
        for (const auto& label : *criteria) {
          if (!label.is_string()) {
            return wrapped(id, std::string("choice labels must be strings, got ") +
                                   kind_name(label));
          }
        }
        // A repeated label keeps its first occurrence and position. The map's
        // own emplace searches linearly, which a list of many labels would
        // turn quadratic; a hash set of the labels seen keeps it linear,
        // keyed so that labels crafted to collide cannot undo that.
        std::unordered_set<std::string_view, json_core::KeyedHash> seen;
        // The set holds views into the strings of criteria, which stay in place for the whole
        // loop.
        seen.reserve(criteria->size());
        labels.reserve(criteria->size());
        for (const auto& label : *criteria) {
          const std::string& text = label.get_ref<const std::string&>();
          // emplace_back skips the map's own duplicate search, so this test is what keeps labels
          // unique. ["a","b","a"] gives a, b, each with a null description.
          if (seen.insert(text).second) labels.emplace_back(text, Json());
        }
      } else if (criteria && criteria->is_object()) {
        if (criteria->empty()) return wrapped(id, "a choice question needs at least one criterion");
        // Member names of one object are unique already.
        labels.reserve(criteria->size());
        for (auto it = criteria->begin(); it != criteria->end(); ++it) {
          labels.emplace_back(it.key(), detail::deep_copy(it.value()));
        }
      } else {
        return wrapped(id,
                       "a choice question takes 'criteria' as a dict of label -> description, "
                       "or a list of labels");
      }
      q.criteria = std::move(labels);
      break;
    }
    case QuestionKind::Score: {
      if (!criteria || !criteria->is_array()) {
        return wrapped(id,
                       "a score question takes 'criteria' as a list of level descriptions, "
                       "index 0 first");
      }
      if (criteria->empty()) return wrapped(id, "a score question needs at least one level");
      ScoreCriteria levels;
      levels.levels.reserve(criteria->size());
      // The position in the list is the level number, so order is kept and repeated descriptions
      // stay separate levels.
      for (const auto& level : *criteria) levels.levels.push_back(detail::deep_copy(level));
      q.criteria = std::move(levels);
      break;
    }
    case QuestionKind::Noul: {
      NoulCriteria noul;
      if (criteria && criteria->is_object()) {
        // Later members win when two names lower-case to the same text.
        for (auto it = criteria->begin(); it != criteria->end(); ++it) {
          // Makes "True" and "TRUE" count as "true". Names other than the two are skipped without
          // an error.
          std::string name = ascii_lower(it.key());
          if (name == "true") {
            noul.true_description = detail::deep_copy(it.value());
          } else if (name == "false") {
            noul.false_description = detail::deep_copy(it.value());
          }
        }
      } else if (criteria) {
        return wrapped(id,
                       "a noul question takes 'criteria' as a dict with optional 'true'/'false' "
                       "descriptions, or omits it");
      }
      // With criteria omitted, both descriptions stay unset and render_options falls back to its
      // fixed texts.
      q.criteria = std::move(noul);
      break;
    }
  }
  q.definition = detail::deep_copy(definition);
  return q;
}

}  // namespace

// There is no range check; the value must be one of the enumerators.
std::string_view kind_name(QuestionKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// The function is noexcept, so an exception leaving it would end the program; standard ones become
// errors here. bad_alloc is caught first because it derives from std::exception.
Result<Question> Question::parse(std::string_view id, const Json& definition) noexcept {
  try {
    return parse_definition(id, definition);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// The kind must match the alternative held in criteria: std::get throws on a mismatch, and under
// noexcept that ends the program.
std::size_t Question::option_count() const noexcept {
  switch (kind) {
    case QuestionKind::Choice: return std::get<ChoiceCriteria>(criteria).size();
    case QuestionKind::Score: return std::get<ScoreCriteria>(criteria).levels.size();
    // Both answers count even when neither has a description.
    case QuestionKind::Noul: return 2;
  }
  return 0;
}

// Chooses by the alternative held in criteria, not by kind, and gives as many strings as
// option_count reports, in option order. Choice label "a" described as "x" becomes "a: x", or
// plain "a" when the description is blank. Score levels are numbered from 0, as in "level 0: low".
std::vector<std::string> Question::render_options() const noexcept {
  std::vector<std::string> out;
  if (const auto* choice = std::get_if<ChoiceCriteria>(&criteria)) {
    for (const auto& [label, description] : *choice) {
      out.push_back(detail::is_blank(description) ? label
                                                  : label + ": " + detail::text_of(description));
    }
  } else if (const auto* score = std::get_if<ScoreCriteria>(&criteria)) {
    for (std::size_t i = 0; i < score->levels.size(); ++i) {
      out.push_back("level " + std::to_string(i) + ": " + detail::text_of(score->levels[i]));
    }
  } else if (const auto* noul = std::get_if<NoulCriteria>(&criteria)) {
    // False comes first, so index 0 means false and index 1 true.
    out.push_back("false: " + (is_blank_description(noul->false_description)
                                   ? std::string("no, the statement does not hold")
                                   : detail::text_of(*noul->false_description)));
    out.push_back("true: " + (is_blank_description(noul->true_description)
                                  ? std::string("yes, the statement holds")
                                  : detail::text_of(*noul->true_description)));
  }
  return out;
}

// Yields all questions or an error, never a partial map. Order follows the iteration order of the
// object. Question::parse converts its own exceptions; the handlers here cover the work on the map
// itself.
Result<QuestionMap> parse_questions(const Json& value) noexcept {
  try {
    if (!value.is_object()) {
      return Error::invalid("questions must be an object of question id -> definition");
    }
    if (value.empty()) return Error::invalid("questions must contain at least one question");
    QuestionMap out;
    out.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto q = Question::parse(it.key(), it.value());
      if (!q.ok()) return std::move(q).error();
      out.emplace_back(it.key(), std::move(q).value());  // ids of one object are unique
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::question
