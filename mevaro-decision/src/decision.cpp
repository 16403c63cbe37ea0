/*
 * Lays out a state and one question as a single token row in which each option is a small JSON
 * block, and records the positions in the row that belong to the options and to the final
 * decision. options_of() checks the question and yields its options in a fixed order; encode()
 * writes them in that order, so cand_pos[i] belongs to option i of options(). Nothing is shortened
 * to fit: a row over the token limit is an error.
 */
#include "mevaro_decision/decision.h"

#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_decision::decision {

namespace {

using detail::quoted_question_error;

std::string count_message(std::uint64_t min, std::uint64_t max, const char* unit, std::size_t n) {
  return "this model takes " + std::to_string(min) + ".." + std::to_string(max) + " " + unit + ", got " +
         std::to_string(n);
}

// Builds the key and description of each option. The criteria member of the raw definition is used
// for shape checks and for noul texts, while choice and score options come from the parsed
// criteria.
Result<std::vector<DecisionOption>> options_of(const DecisionLayout& l, std::string_view id,
                                               const question::Question& q) {
  std::vector<DecisionOption> out;
  const Json* criteria = detail::member(q.definition, "criteria");
  switch (q.kind) {
    case question::QuestionKind::Choice: {
      if (!criteria || !criteria->is_object()) return quoted_question_error(id, detail::kChoiceCriteriaObject);
      const auto& labels = std::get<question::ChoiceCriteria>(q.criteria);
      const std::size_t n = labels.size();
      if (n > l.max_options) {
        return Error::too_many_options(std::string(id), n, static_cast<std::size_t>(l.max_options));
      }
      if (n < l.min_options) {
        return quoted_question_error(id, count_message(l.min_options, l.max_options, "choice options", n));
      }
      out.reserve(n);
      for (const auto& [label, description] : labels) {
        // A null description is replaced by the label itself when the layout asks for it, so label
        // "red" gets the description "red". Otherwise the null stays.
        const bool as_key = description.is_null() && l.choice_null_description == NullDescription::Key;
        out.push_back({label, as_key ? Json(label) : detail::deep_copy(description)});
      }
      break;
    }
    case question::QuestionKind::Score: {
      const auto& levels = std::get<question::ScoreCriteria>(q.criteria).levels;
      const std::size_t n = levels.size();
      // Too many and too few levels give the same kind of error here, whereas a choice with too
      // many options returns too_many_options.
      if (n > l.max_score_levels || n < l.min_options) {
        return quoted_question_error(id, count_message(l.min_options, l.max_score_levels, "score levels", n));
      }
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back({std::to_string(i), detail::deep_copy(levels[i])});
      break;
    }
    case question::QuestionKind::Noul: {
      static const Json empty = Json::object();
      // Missing criteria are treated as an empty object, so both descriptions below take their
      // default sentence.
      const Json& c = criteria ? *criteria : empty;
      if (!c.is_object()) return quoted_question_error(id, "noul criteria must be an object");
      for (auto it = c.begin(); it != c.end(); ++it) {
        if (it.key() != "true" && it.key() != "false") {
          return quoted_question_error(
              id, "noul criteria may contain only \"true\" and \"false\", got " + pyjson::quoted(it.key()));
        }
      }
      // The default is used only when the key is absent; a description that is present is copied
      // as it is, even if it is null or blank.
      auto described = [&](const char* key, const char* fallback) {
        auto it = c.find(key);
        return it != c.end() ? detail::deep_copy(*it) : Json(fallback);
      };
      // False is always option 0 and true option 1, whatever their order in the criteria. The
      // option limits are not checked for this kind.
      out.push_back({"false", described("false", "The answer to the question is no.")});
      out.push_back({"true", described("true", "The answer to the question is yes.")});
      break;
    }
  }
  return out;
}

// A string is used as its bare text and any other value as canonical JSON, so the string abc is
// written without quotes.
std::string canonical_text(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return pyjson::dumps_canonical(v);
}

// Encodes text separately from what row already holds, so its tokens start exactly at the old end
// of row. encode() needs this to find where each option block ends.
Result<void> append(const layout::TokenEncoder& encoder, std::string_view text, std::vector<std::uint32_t>& row) {
  auto ids = encoder.encode(text);
  if (!ids.ok()) return std::move(ids).error();
  row.insert(row.end(), ids->begin(), ids->end());
  return {};
}

}  // namespace

// The same text that encode() places after "Context:\n".
std::string payload(const Json& state) noexcept { return canonical_text(state); }

Result<void> DecisionLayout::validate() const noexcept {
  try {
    // The prompt wording is fixed in encode(), so a layout made for another prompt version is
    // refused instead of being given rows it does not expect.
    if (prompt_version != kPromptVersion) {
      return Error::invalid("prompt_version " + pyjson::quoted(prompt_version) + " is not " +
                            pyjson::quoted(kPromptVersion));
    }
    if (max_row_tokens == 0) return Error::invalid("max_row_tokens must be positive");
    // min_options must fit under both maxima; with min_options=3 and max_score_levels=2, no number
    // of levels could pass options_of().
    if (min_options < 1 || min_options > max_options || min_options > max_score_levels) {
      return Error::invalid("min_options=" + std::to_string(min_options) + " does not fit max_options=" +
                            std::to_string(max_options) + " and max_score_levels=" +
                            std::to_string(max_score_levels));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

Result<std::vector<DecisionOption>> DecisionLayout::options(std::string_view id,
                                                            const question::Question& question) const noexcept {
  try {
    return options_of(*this, id, question);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

Result<DecisionRow> DecisionLayout::encode(const layout::TokenEncoder& encoder, const Json& state,
                                           std::string_view id, const question::Question& question) const noexcept {
  try {
    auto opts = options_of(*this, id, question);
    if (!opts.ok()) return std::move(opts).error();
    const Json* instructions = nullptr;
    if (question.definition.is_object()) {
      auto it = question.definition.find("instructions");
      if (it != question.definition.end()) instructions = &*it;
    }
    std::string head = "Context:\n";
    head += canonical_text(state);
    head += "\n\nTask type: ";
    head += question::kind_name(question.kind);
    head += "\nQuestion:\n";
    // Instructions are read from the raw definition and may be of any JSON type. If they are
    // absent the line reads null, so the layout of the prompt stays the same.
    head += instructions ? canonical_text(*instructions) : std::string("null");
    head += "\nOptions:";
    DecisionRow row;
    if (auto r = append(encoder, head, row.input_ids); !r.ok()) return std::move(r).error();
    row.cand_pos.reserve(opts->size());
    // Each block is encoded in its own call, so its last token belongs to this option alone. If
    // the head takes 10 tokens and two blocks take 7 and 5, cand_pos is 16 and 21.
    for (auto& option : *opts) {
      Json entry = Json::object();
      // The key and description are moved out of opts, which is not read again afterwards except
      // for its emptied entries' places in this loop.
      entry["key"] = std::move(option.key);
      entry["description"] = std::move(option.description);
      std::string block = "\n<option>\n";
      pyjson::write_value(block, entry, pyjson::kCanonicalOptions);
      block += "\n</option>";
      if (auto r = append(encoder, block, row.input_ids); !r.ok()) return std::move(r).error();
      // An option block that encodes to nothing points at the last token before it.
      row.cand_pos.push_back(row.input_ids.empty() ? 0 : row.input_ids.size() - 1);
    }
    if (auto r = append(encoder,
                        "\n\nSelect the single option best supported by the context and instructions.\nDecision:",
                        row.input_ids);
        !r.ok()) {
      return std::move(r).error();
    }
    // Checked once the row is complete, because the closing text counts too. A row of exactly
    // max_row_tokens is accepted.
    if (row.input_ids.size() > max_row_tokens) {
      return quoted_question_error(id, "the row is " + std::to_string(row.input_ids.size()) +
                                           " tokens; the model's limit is " + std::to_string(max_row_tokens) +
                                           " and nothing is truncated");
    }
    // The last token of the whole row, the end of "Decision:". It is taken after the closing text
    // is added; in the example above, 12 closing tokens make 34 in all and query_pos 33.
    row.query_pos = row.input_ids.empty() ? 0 : row.input_ids.size() - 1;
    return row;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::decision
