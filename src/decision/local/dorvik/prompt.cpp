/*
 * Turns a request into one chat prompt per question. compile writes the request once as canonical
 * text, and render_prompt uses it with the question id to seed the slot order. candidates brings
 * the three question kinds to one list with labels and descriptions, and json_description decides
 * whether the descriptions can be split into named columns. The order vector ties the parts
 * together: slot s shows candidate order[s], both in the prompt rows and in the returned
 * CompiledQuestion.
 */
#include "decision/local/dorvik/prompt.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mevaro_decision/pyjson.h>
#include <utility>

#include "decision/local/dorvik/order.h"
#include "support/error.h"
#include "support/text.h"

namespace tovra::decision::local::dorvik {
namespace {

namespace pyjson = mevaro_decision::pyjson;

constexpr std::string_view kNotText = "Dorvik instructions and criteria must be strings, objects, or arrays.";
constexpr std::string_view kNoulCriteria = "Dorvik Noul criteria must contain exactly true and false.";
constexpr std::string_view kCandidateCount = "Dorvik supports 2 to 255 candidates.";
constexpr std::string_view kNotFinite = "Dorvik JSON descriptions require finite numbers.";
constexpr std::string_view kIntegerRange = "Dorvik JSON description integers must fit the supported 64-bit range.";
constexpr std::string_view kSystem =
    "Choose exactly one supplied decision token. Return only that token. Do not explain the answer.";

// The text rule: strings as they are, objects and arrays as canonical JSON.
std::string text_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() || v.is_array()) return pyjson::dumps_canonical(v);
  // Null, booleans and numbers end here; a caller that allows null has to handle it first, as
  // describe does.
  throw Error(std::string(kNotText));
}

// The slot is padded to three digits, so 7 gives "<|decision_007|>". Slots up to 255 need 16
// characters and the terminator, which fits the buffer.
std::string decision_token(std::size_t slot) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "<|decision_%03zu|>", slot);
  return buf;
}

bool all_digits_or_minus(std::string_view token) {
  for (char c : token)
    if (c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

template <class T>
bool reads_as(std::string_view token) {
  T v{};
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, 10);
  // Both tests are needed: "12x" converts without an error but stops before the end, while a
  // number too large for T is consumed whole and sets the error.
  return ec == std::errc() && end == token.data() + token.size();
}

}  // namespace

// The range is half-open: 3 and 5 give the tokens of slots 3 and 4 with nothing between them, and
// equal bounds give an empty string.
std::string decision_tokens(std::size_t first, std::size_t end) {
  std::string out;
  for (std::size_t s = first; s < end; ++s) out += decision_token(s);
  return out;
}

std::string describe(const json::Value& value) { return value.is_null() ? std::string() : text_of(value); }

std::tuple<std::string, std::string, std::vector<Candidate>> candidates(const Question& question) {
  std::vector<Candidate> out;
  if (const auto* n = std::get_if<Question::Noul>(&question.kind)) {
    if (!n->criteria || n->criteria->is_null()) {
      out = {{"true", "true", "yes"}, {"false", "false", "no"}};
    } else {
      const json::Value& c = *n->criteria;
      // Two members, one named "true" and one named "false", leave no room for another key.
      if (!c.is_object() || c.size() != 2 || !c.contains("true") || !c.contains("false"))
        throw Error(std::string(kNoulCriteria));
      std::string yes = text_of(c.at("true"));
      std::string no = text_of(c.at("false"));
      out = {{"true", "true", std::move(yes)}, {"false", "false", std::move(no)}};
    }
    // Criteria are converted before the instructions here, so when both are wrong the criteria's
    // error is thrown; the other two kinds convert the instructions first.
    return {text_of(n->instructions), "noul", std::move(out)};
  }
  if (const auto* c = std::get_if<Question::Choice>(&question.kind)) {
    std::string instructions = text_of(c->instructions);
    for (const auto& [name, value] : c->criteria) out.push_back({name, name, describe(value)});
    return {std::move(instructions), "choice", std::move(out)};
  }
  const auto& s = std::get<Question::Score>(question.kind);
  std::string instructions = text_of(s.instructions);
  // The level's text becomes the label and the description stays empty. An empty text is not a
  // JSON object, so score prompts always use the single description column.
  for (std::size_t k = 0; k < s.criteria.size(); ++k) out.push_back({std::to_string(k), text_of(s.criteria[k]), ""});
  return {std::move(instructions), "score", std::move(out)};
}

// Throws only for numbers that are well formed but out of range, and for the three non-finite
// names. Other tokens return quietly, which leaves malformed text for the JSON parser to judge.
void check_json_number(std::string_view token) {
  if (token.empty()) return;
  if (token == "NaN" || token == "Infinity" || token == "-Infinity") throw Error(std::string(kNotFinite));
  if (token[0] != '-' && (token[0] < '0' || token[0] > '9')) return;
  if (token.find_first_of(".eE") != std::string_view::npos) {
    // Syntax first (strtod alone would take hex, "inf" and a prefix), then
    // the value, which from_chars does not give for an overflow.
    double probe = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), probe);
    // Out of range is let through because it covers two cases: "1e999" becomes infinite below and
    // is refused, while "1e-999" becomes zero or nearly so and is accepted.
    if (end != token.data() + token.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return;
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(token);
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) throw Error(std::string(kNotFinite));
    return;
  }
  // The two types together cover -9223372036854775808 to 18446744073709551615. One above that fits
  // neither and is refused below, while "12x" also fits neither but is no plain integer and
  // passes.
  if (reads_as<std::int64_t>(token) || reads_as<std::uint64_t>(token)) return;
  if (all_digits_or_minus(token)) throw Error(std::string(kIntegerRange));
}

std::optional<json::Value> json_description(std::string_view text) {
  // Only text that opens like an object is scanned, so a description that is just the word NaN
  // stays plain text. The scan comes before the parse because its errors must reach the caller,
  // whereas a parse error is swallowed below. It does not wait for valid JSON: "{NaN" throws as
  // well.
  if (text::trim_start(text).starts_with('{')) {
    std::string token;
    bool in_string = false, escaped = false;
    for (char c : text) {
      if (in_string) {
        // An escaped character is skipped whatever it is, so \" does not close the string, while
        // in \\" the second backslash is used up and the quote does.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ':
        case ',': case ':': case '[': case ']': case '{': case '}':
          check_json_number(token);
          token.clear();
          break;
        case '"':
          check_json_number(token);
          token.clear();
          in_string = true;
          break;
        default:
          token.push_back(c);
      }
    }
    // The last token may have no separator after it. If the text ends inside a string, token is
    // empty and the call does nothing.
    check_json_number(token);
  }
  // A failed parse only means that the description is ordinary text. Valid JSON that is not an
  // object, such as an array, is treated the same way.
  try {
    json::Value v = json::parse(text);
    if (v.is_object()) return v;
  } catch (const Error&) {
  }
  return std::nullopt;
}

CompiledQuestion render_prompt(const std::string& id, const Question& question, std::string_view canonical_request,
                               const DecisionRequest& request) {
  auto [instructions, type, cands] = candidates(question);
  const std::size_t n = cands.size();
  // The lower bound also guarantees that slot 0 exists, which the key comparison below relies on.
  if (n < 2 || n > kMaxCandidates) throw Error(std::string(kCandidateCount));
  std::vector<std::uint32_t> order = seeded_order(order_seed(id, canonical_request), n);

  // Field keys: only when every slot's description is an object with the
  // same keys as slot 0's.
  std::vector<std::optional<json::Value>> objects;
  objects.reserve(n);
  // The list is indexed by slot and not by canonical index, so objects[s] belongs to
  // cands[order[s]] in the row loop.
  for (std::size_t s = 0; s < n; ++s) objects.push_back(json_description(cands[order[s]].description));
  // Each object's members sorted by key (keys of one object are unique):
  // the key sets compare as sorted lists and a row takes its values by
  // place, since an object's own lookup scans its members.
  using Members = std::vector<std::pair<std::string_view, const json::Value*>>;
  // The entries are views and pointers into objects, so objects must stay unchanged until the rows
  // have copied the values.
  std::vector<Members> sorted;
  std::vector<std::string> field_keys;
  bool fields = true;
  for (const auto& o : objects) fields = fields && o.has_value();
  if (fields) {
    sorted.reserve(n);
    for (const auto& o : objects) {
      Members& members = sorted.emplace_back();
      members.reserve(o->size());
      for (auto it = o->begin(); it != o->end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const auto same_keys = [](const Members& a, const Members& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const auto& x, const auto& y) { return x.first == y.first; });
    };
    // Descriptions that are all {} count as having the same keys; field_keys is then empty and
    // rows have just the three fixed columns.
    for (const auto& members : sorted) fields = fields && same_keys(members, sorted[0]);
    if (fields)
      for (const auto& member : sorted[0]) field_keys.emplace_back(member.first);
  }

  // These names head the fixed columns of a row, in the order token, canonical index, label.
  json::Value criteria_fields = json::Value::array({"t", "o", "n"});
  if (fields) {
    for (const auto& k : field_keys) criteria_fields.push_back(k);
  } else {
    criteria_fields.push_back("d");
  }
  json::Value criteria = json::Value::array();
  for (std::size_t s = 0; s < n; ++s) {
    const Candidate& c = cands[order[s]];
    // With order {2, 0, 1}, the row of slot 0 starts with "<|decision_000|>", 2 and the label of
    // candidate 2.
    json::Value row = json::Value::array({decision_token(s), order[s], c.label});
    if (fields) {
      // Values follow the sorted keys, as field_keys does, so columns line up whatever order a
      // description was written in: {"b":1,"a":2} adds 2, then 1, under a and b.
      for (const auto& member : sorted[s]) row.push_back(*member.second);
    } else {
      row.push_back(c.description);
    }
    criteria.push_back(std::move(row));
  }

  json::Value q = json::Value::object();
  q["instructions"] = instructions;
  q["type"] = type;
  q["criteria_fields"] = std::move(criteria_fields);
  q["criteria"] = std::move(criteria);
  json::Value prompt = json::Value::object();
  prompt["schema"] = std::string(kSchema);
  prompt["state"] = request.state;
  prompt["question"] = std::move(q);

  std::string text = "<|im_start|>system\n";
  text += kSystem;
  text += "<|im_end|>\n<|im_start|>user\n";
  text += pyjson::dumps_canonical(prompt);
  // The thinking block is already closed and empty, so the model's next output is the answer
  // itself. This agrees with the contract check that thinking is disabled.
  text += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // order and cands are moved only here, after the last row has read them.
  return CompiledQuestion{id, std::move(text), std::move(order), std::move(cands), question};
}

json::Value request_value(const DecisionRequest& request) {
  json::Value v = request.to_value();
  for (auto& [id, question] : request.questions) {
    // Left-out criteria are written as an explicit null. The canonical text of this value feeds
    // order_seed, so whether the key is present affects the candidate order.
    if (const auto* n = std::get_if<Question::Noul>(&question.kind); n && !n->criteria)
      v["questions"][id]["criteria"] = nullptr;
  }
  return v;
}

// Results follow the iteration order of request.questions. An error in one question leaves the
// function at once, so no partial list is returned.
std::vector<CompiledQuestion> compile(const DecisionRequest& request) {
  request.validate();
  // The text covers the whole request, so changing one question can reorder the candidates of the
  // others.
  const std::string canonical = pyjson::dumps_canonical(request_value(request));
  std::vector<CompiledQuestion> out;
  out.reserve(request.questions.size());
  for (const auto& [id, question] : request.questions) out.push_back(render_prompt(id, question, canonical, request));
  return out;
}

}  // namespace tovra::decision::local::dorvik
