/*
 * Turns a question into hypothesis sentences, pairs each with the state in a token row of its own,
 * and reads option logits from the scores of those rows. hypotheses() fills the templates through
 * render_template, and encode() builds the rows in the same order, so row i belongs to option i.
 * The exception is a noul question without two descriptions: it yields one row, and the `single`
 * flag must travel from hypotheses() through the encoding to option_logits(). validate() checks
 * templates and class columns in advance.
 */
#include "mevaro_decision/nli.h"

#include <algorithm>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::nli {

namespace {

// These lists must match the field names that hypotheses() passes for each template, because
// validate() accepts a template on their word alone.
const std::vector<std::string_view> kChoiceFields = {"instructions", "label", "description", "option"};
const std::vector<std::string_view> kScoreFields = {"instructions", "level", "description"};
const std::vector<std::string_view> kNoulPairFields = {"instructions", "description"};
const std::vector<std::string_view> kNoulSingleFields = {"instructions"};

// Renders with empty values and drops the text; the point is to meet any unknown field name.
Result<void> check_template(std::string_view tmpl, const std::vector<std::string_view>& names) {
  std::vector<Field> fields;
  for (auto n : names) fields.emplace_back(n, std::string_view());
  auto r = render_template(tmpl, fields);
  if (!r.ok()) return std::move(r).error();
  return {};
}

Result<std::string> render(std::string_view tmpl, std::vector<Field> fields) {
  return render_template(tmpl, fields);
}

}  // namespace

// Replaces each {name} with its field's value. A brace that doesn't open a well-formed name is
// ordinary text, while a well-formed name that isn't in `fields` is an error.
Result<std::string> render_template(std::string_view tmpl, const std::vector<Field>& fields) noexcept {
  try {
    std::string out;
    out.reserve(tmpl.size() + 64);
    std::size_t i = 0;
    while (true) {
      const std::size_t open = tmpl.find('{', i);
      if (open == std::string_view::npos) {
        out.append(tmpl.substr(i));
        return out;
      }
      out.append(tmpl.substr(i, open - i));
      // Moves by whole UTF-8 characters, so `end` never stops inside a multi-byte one.
      std::size_t end = open + 1;
      while (end < tmpl.size()) {
        std::size_t next = end;
        if (!unicode::is_template_name_char(unicode::decode_utf8(tmpl, next))) break;
        end = next;
      }
      // No name, or no closing brace right after it. Only the '{' is written and scanning resumes
      // just behind it, so "{}" comes out as "{}" and a later field in the same text is still
      // found.
      if (end == open + 1 || end >= tmpl.size() || tmpl[end] != '}') {
        out += '{';
        i = open + 1;
        continue;
      }
      const std::string_view name = tmpl.substr(open + 1, end - open - 1);
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.first == name; });
      if (it == fields.end()) {
        return Error::invalid("template " + pyjson::quoted(tmpl) + " uses unknown field {" +
                              std::string(name) + "}");
      }
      // The value goes straight to the output and is not scanned again, so a label containing
      // "{level}" stays as it is.
      out.append(it->second);
      i = end + 1;
    }
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

// Stops at the first template that fails and returns its error.
Result<void> NliLayout::validate() const noexcept {
  try {
    for (auto [tmpl, names] : {std::pair{&templates.choice.with_description, &kChoiceFields},
                               std::pair{&templates.choice.without_description, &kChoiceFields},
                               std::pair{&templates.score, &kScoreFields},
                               std::pair{&templates.noul_pair, &kNoulPairFields},
                               std::pair{&templates.noul_single, &kNoulSingleFields}}) {
      if (auto r = check_template(*tmpl, *names); !r.ok()) return r;
    }
    // With one shared column, the two logits of a single-row question would be equal whatever the
    // model said.
    if (classes.entailment == classes.not_entailment) {
      return Error::invalid("classes: entailment and not_entailment share a column");
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

// Texts follow the order of the criteria; option_logits() relies on that order, as it returns
// logits by row.
Result<Hypotheses> NliLayout::hypotheses(const question::Question& q) const noexcept {
  try {
    Hypotheses out;
    const std::string_view instructions = q.instructions;
    if (const auto* labels = std::get_if<question::ChoiceCriteria>(&q.criteria)) {
      for (const auto& [label, description] : *labels) {
        Result<std::string> text = std::string();
        if (!detail::is_blank(description)) {
          const std::string d = detail::text_of(description);
          // Templates may use the parts or the joined form: label "refund" with description "money
          // back" gives the option "refund: money back". With a blank description, the option is
          // just the label.
          const std::string option = label + ": " + d;
          text = render(templates.choice.with_description,
                        {{"instructions", instructions}, {"label", label}, {"description", d}, {"option", option}});
        } else {
          text = render(templates.choice.without_description,
                        {{"instructions", instructions}, {"label", label}, {"description", ""}, {"option", label}});
        }
        if (!text.ok()) return std::move(text).error();
        out.texts.push_back(std::move(text).value());
      }
    } else if (const auto* levels = std::get_if<question::ScoreCriteria>(&q.criteria)) {
      for (std::size_t i = 0; i < levels->levels.size(); ++i) {
        // Levels are numbered from 0 by their place in the list.
        const std::string level = std::to_string(i);
        const std::string d = detail::text_of(levels->levels[i]);
        auto text = render(templates.score, {{"instructions", instructions}, {"level", level}, {"description", d}});
        if (!text.ok()) return std::move(text).error();
        out.texts.push_back(std::move(text).value());
      }
    } else if (const auto* noul = std::get_if<question::NoulCriteria>(&q.criteria)) {
      const bool f = noul->false_description && !detail::is_blank(*noul->false_description);
      const bool t = noul->true_description && !detail::is_blank(*noul->true_description);
      if (f && t) {
        // False comes before true, the same order in which option_logits() returns the two logits
        // of a single row.
        for (const auto* d : {&*noul->false_description, &*noul->true_description}) {
          const std::string text_d = detail::text_of(*d);
          auto text = render(templates.noul_pair, {{"instructions", instructions}, {"description", text_d}});
          if (!text.ok()) return std::move(text).error();
          out.texts.push_back(std::move(text).value());
        }
      } else {
        auto text = render(templates.noul_single, {{"instructions", instructions}});
        if (!text.ok()) return std::move(text).error();
        out.texts.push_back(std::move(text).value());
        // Tells option_logits() to take both options from one row instead of one option from each
        // row.
        out.single = true;
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

// Each row is cls, state, sep, hypothesis, sep. The hypothesis is kept whole and only the state is
// shortened, by an amount that depends on that hypothesis, so rows of one question may hold
// different lengths of state.
Result<NliEncoding> NliLayout::encode(const layout::TokenEncoder& encoder,
                                      const std::vector<std::uint32_t>& state_ids, std::string_view id,
                                      const question::Question& question) const noexcept {
  try {
    auto hyp = hypotheses(question);
    if (!hyp.ok()) return std::move(hyp).error();
    NliEncoding out;
    out.single = hyp->single;
    for (const auto& text : hyp->texts) {
      auto ids = encoder.encode(text);
      if (!ids.ok()) return std::move(ids).error();
      const std::uint64_t n = ids->size();
      // max_len < n + 3, without wrapping n + 3.
      const bool no_room_at_all = max_len < 3 || max_len - 3 < n;
      // Three places go to cls and the two separators: max_len 512 with a hypothesis of 20 tokens
      // leaves 489 for the state.
      const std::uint64_t room = no_room_at_all ? 0 : max_len - 3 - n;
      std::size_t kept = state_ids.size();
      // A hypothesis that fills the row exactly is accepted if the state is empty, and refused if
      // that would drop the whole state.
      if (no_room_at_all || (state_ids.size() > room && room == 0)) {
        return Error::invalid("question " + pyjson::quoted(id) + ": its hypothesis is " + std::to_string(n) +
                              " tokens and leaves no room for the state (the model reads " +
                              std::to_string(max_len) +
                              " tokens per state and hypothesis); shorten the instructions or options");
      }
      if (state_ids.size() > room) {
        kept = static_cast<std::size_t>(room);
        // Set once any row has lost part of the state, and never cleared by later rows.
        out.truncated = true;
      }
      std::vector<std::uint32_t> row;
      row.reserve(kept + ids->size() + 3);
      row.push_back(special_tokens.cls);
      row.insert(row.end(), state_ids.begin(), state_ids.begin() + static_cast<std::ptrdiff_t>(kept));
      row.push_back(special_tokens.sep);
      row.insert(row.end(), ids->begin(), ids->end());
      row.push_back(special_tokens.sep);
      out.rows.push_back(std::move(row));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// Returns an empty vector when a row is too narrow for the class columns, or when a single
// question has no row.
std::vector<float> NliLayout::option_logits(bool single, const std::vector<std::vector<float>>& rows) const noexcept {
  // Checking the larger column covers both: with columns 0 and 1, each row needs at least two
  // values.
  const std::uint64_t top = std::max(classes.entailment, classes.not_entailment);
  for (const auto& r : rows) {
    if (r.size() <= top) return {};
  }
  std::vector<float> out;
  if (single) {
    if (rows.empty()) return {};
    // Not-entailed stands for false and entailed for true, so one row gives both options.
    out.push_back(rows[0][classes.not_entailment]);
    out.push_back(rows[0][classes.entailment]);
    return out;
  }
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r[classes.entailment]);
  return out;
}

}  // namespace mevaro_decision::nli
