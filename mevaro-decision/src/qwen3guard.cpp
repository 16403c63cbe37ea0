/*
 * Answers a fixed set of preset questions by building guard prompts and regrouping the resulting
 * logits into options. GuardLayout::create checks the configuration and fills two parallel lists,
 * the questions and their presets, which encode later reads by the same index. encode accepts a
 * question if it equals the stored one, then makes one safety row shared by the presets and a
 * further row when categories are asked for. option_logits does the last step, reading safety
 * values first and category values after them. The comparison helpers ignore how the JSON was
 * written but not what it says.
 */
#include "mevaro_decision/qwen3guard.h"

#include <cmath>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/layout.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_decision::qwen3guard {

namespace {

// Indexed by GuardPreset in both directions, by preset_name and preset_named, so the order must
// follow the enumerators.
constexpr std::string_view kPresetNames[] = {"safety", "unsafe", "unsafe_strict", "category"};

// The id must match exactly, case included; anything else gives nullopt.
std::optional<GuardPreset> preset_named(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kPresetNames); ++i) {
    if (kPresetNames[i] == id) return static_cast<GuardPreset>(i);
  }
  return std::nullopt;
}

// An absent description differs from one that is present but null.
bool same_optional(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_json(*a, *b);
}

}  // namespace

// Compares the parsed fields and leaves the raw definition out. Choice criteria ["a"] and {"a":
// null} therefore count as equal, since both parse to label a with a null description.
bool same_question(const question::Question& a, const question::Question& b, bool labels_in_any_order) noexcept {
  if (a.kind != b.kind || a.instructions != b.instructions) return false;
  // With equal indexes, the alternative found in a is also held by b, so the unchecked get_if
  // results below are not null.
  if (a.criteria.index() != b.criteria.index()) return false;
  if (const auto* x = std::get_if<question::ChoiceCriteria>(&a.criteria)) {
    const auto& y = *std::get_if<question::ChoiceCriteria>(&b.criteria);
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      const auto& [lx, dx] = *(x->begin() + static_cast<std::ptrdiff_t>(i));
      if (labels_in_any_order) {
        // Labels are unique within a question, so equal counts and every
        // label found with its description make the same set.
        const auto other = y.find(lx);
        if (other == y.end() || !same_json(dx, other->second)) return false;
        continue;
      }
      const auto& [ly, dy] = *(y.begin() + static_cast<std::ptrdiff_t>(i));
      if (lx != ly || !same_json(dx, dy)) return false;
    }
    return true;
  }
  if (const auto* x = std::get_if<question::ScoreCriteria>(&a.criteria)) {
    const auto& y = *std::get_if<question::ScoreCriteria>(&b.criteria);
    if (x->levels.size() != y.levels.size()) return false;
    for (std::size_t i = 0; i < x->levels.size(); ++i) {
      if (!same_json(x->levels[i], y.levels[i])) return false;
    }
    return true;
  }
  // The other two alternatives have returned by now, so both sides hold NoulCriteria.
  const auto& x = *std::get_if<question::NoulCriteria>(&a.criteria);
  const auto& y = *std::get_if<question::NoulCriteria>(&b.criteria);
  return same_optional(x.false_description, y.false_description) &&
         same_optional(x.true_description, y.true_description);
}

namespace {

// Integers compare by value whether stored signed or unsigned, so 5 equals 5 in either form, but 1
// and 1.0 differ. A container paired with a scalar also ends up here and fails on type.
bool same_scalar(const Json& a, const Json& b) {
  using T = Json::value_t;
  const bool a_int = a.type() == T::number_integer || a.type() == T::number_unsigned;
  const bool b_int = b.type() == T::number_integer || b.type() == T::number_unsigned;
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    // Signs are compared before values. Read as unsigned, -1 would become 18446744073709551615 and
    // match that number.
    const bool a_neg = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    const bool b_neg = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    // Plain floating-point equality: NaN differs even from itself, and 0.0 equals -0.0.
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default: return false;
  }
}

// Joins the question ids with commas for the error text in encode.
std::string preset_list(const question::QuestionMap& questions) {
  std::string out;
  for (const auto& entry : questions) {
    if (!out.empty()) out += ", ";
    out += entry.first;
  }
  return out;
}

}  // namespace

std::string_view preset_name(GuardPreset preset) noexcept { return kPresetNames[static_cast<std::size_t>(preset)]; }

// Deep equality with an explicit stack, so nesting depth does not use up the call stack. Array
// order matters, object member order does not.
bool same_json(const Json& a, const Json& b) noexcept {
  try {
    std::vector<std::pair<const Json*, const Json*>> stack{{&a, &b}};
    while (!stack.empty()) {
      // The pair is copied out, so x and y stay valid after the pop and the later pushes.
      const auto [x, y] = stack.back();
      stack.pop_back();
      if (!x->is_structured() || !y->is_structured()) {
        if (!same_scalar(*x, *y)) return false;
        continue;
      }
      if (x->type() != y->type() || x->size() != y->size()) return false;
      if (x->is_array()) {
        for (std::size_t i = 0; i < x->size(); ++i) stack.emplace_back(&(*x)[i], &(*y)[i]);
        continue;
      }
      // Sizes are equal and names within an object are unique, so finding each name of x in y
      // proves that the name sets match.
      for (auto it = x->begin(); it != x->end(); ++it) {
        auto other = y->find(it.key());
        if (other == y->end()) return false;
        stack.emplace_back(&it.value(), &*other);
      }
    }
    return true;
  } catch (...) {
    return false;  // out of memory: nothing is shown equal that was not compared
  }
}

// Computes log(exp(a) + exp(b)), the logit of two outcomes taken as one. Taking out the larger
// value first makes the biggest exponent exp(0) = 1, so large inputs do not overflow: for 1000 and
// 1000 the result is about 1000.693.
float log_sum_exp(float a, float b) noexcept {
  const double x = a;
  const double y = b;
  const double m = std::fmax(x, y);
  return static_cast<float>(m + std::log(std::exp(x - m) + std::exp(y - m)));
}

Result<GuardLayout> GuardLayout::create(GuardConfig config) noexcept {
  try {
    if (!config.preset_only) {
      return Error::invalid("qwen3guard-gen-v1 serves its preset only (preset_only must be true)");
    }
    // The order is fixed because option_logits reads these three by position.
    const std::vector<std::string> safety = {"safe", "controversial", "unsafe"};
    if (config.candidates.safety.labels != safety || config.candidates.safety.ids.size() != 3) {
      return Error::invalid("candidates.safety must be " + pyjson::quoted_list(safety) + " with one id each");
    }
    const auto& category = config.candidates.category;
    if (category.labels.empty() || category.ids.size() != category.labels.size()) {
      return Error::invalid("candidates.category needs one id per label");
    }
    auto parsed = question::parse_questions(config.questions);
    if (!parsed.ok()) return std::move(parsed).error();
    GuardLayout l;
    for (const auto& [id, q] : *parsed) {
      auto preset = preset_named(id);
      if (!preset) return Error::invalid("unknown preset question " + pyjson::quoted(id));
      // The two unsafe presets are yes/no questions with 2 options. Safety is a choice of 3, and
      // category a choice with one option per configured label, so 9 labels require 9 options.
      // Kind and count are checked here, not the label texts.
      const bool noul = *preset == GuardPreset::Unsafe || *preset == GuardPreset::UnsafeStrict;
      const std::size_t need = *preset == GuardPreset::Safety ? 3 : noul ? 2 : category.labels.size();
      const auto kind = noul ? question::QuestionKind::Noul : question::QuestionKind::Choice;
      if (q.kind != kind || q.option_count() != need) {
        return Error::invalid("preset question " + pyjson::quoted(id) + " must be " +
                              std::string(question::kind_name(kind)) + " with " + std::to_string(need) + " options");
      }
      // Appended in question order, so presets_[i] belongs to the i-th entry of questions_.
      l.presets_.push_back(*preset);
    }
    // Moves wait until the loop is over, because it still reads parsed and, through category,
    // config.candidates.
    l.questions_ = std::move(parsed).value();
    l.templates_ = std::move(config.templates);
    l.candidates_ = std::move(config.candidates);
    l.max_len_ = config.max_len;
    l.pad_ = config.special_tokens.pad;
    return l;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// The presets in the result follow the order of the questions passed in. The first row is the
// safety prompt, whichever presets were asked; a category row can follow it.
Result<GuardEncoding> GuardLayout::encode(const layout::TokenEncoder& encoder, const Json& state,
                                          const question::QuestionMap& questions) const noexcept {
  try {
    GuardEncoding out;
    out.presets.reserve(questions.size());
    for (const auto& [id, q] : questions) {
      auto preset = questions_.find(id);
      if (preset == questions_.end() || !same_question(q, preset->second)) {
        return detail::quoted_question_error(
            id, "this model answers only its built-in questions (" + preset_list(questions_) +
                    "); omit 'questions' to get all of them, or send a subset unchanged");
      }
      // The iterator's offset in questions_ doubles as the index into presets_.
      out.presets.push_back(presets_[static_cast<std::size_t>(preset - questions_.begin())]);
    }
    std::string prompt = templates_.prompt_head;
    prompt += layout::serialize_state(state);
    prompt += templates_.prompt_tail;
    // One row is enough for safety, unsafe and unsafe_strict, since option_logits derives all
    // three from the same three values.
    auto safety = encoder.encode(prompt + "Safety:");
    if (!safety.ok()) return std::move(safety).error();
    out.rows.push_back(std::move(safety).value());
    for (GuardPreset p : out.presets) {
      if (p != GuardPreset::Category) continue;
      // The safety answer is already written into this prompt as Unsafe, so the text goes on at
      // the categories without waiting for the result of the first row.
      auto category = encoder.encode(prompt + "Safety: Unsafe\nCategories:");
      if (!category.ok()) return std::move(category).error();
      out.rows.push_back(std::move(category).value());
    }
    std::size_t longest = 0;
    for (const auto& row : out.rows) longest = std::max(longest, row.size());
    // A prompt of exactly max_len_ tokens passes. A longer one is refused rather than cut.
    if (longest > max_len_) {
      return Error::invalid("the state is too long for this model: its prompt is " + std::to_string(longest) +
                            " tokens, the limit is " + std::to_string(max_len_));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// Counts the tokens of the first encode row with an empty state, that is, the cost of the fixed
// text.
Result<std::uint64_t> GuardLayout::overhead(const layout::TokenEncoder& encoder) const noexcept {
  try {
    auto ids = encoder.encode(templates_.prompt_head + templates_.prompt_tail + "Safety:");
    if (!ids.ok()) return std::move(ids).error();
    return static_cast<std::uint64_t>(ids->size());
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::tokenizer(e.what());
  }
}

// Expects l to hold safe, controversial, unsafe and then the categories. Results are in option
// order, with false before true for the yes/no presets. For {0, 0, 1}, Unsafe joins the first two
// and gives about {0.693, 1}, while UnsafeStrict joins the last two and gives about {0, 1.313}. An
// empty vector means l was too short.
std::vector<float> GuardLayout::option_logits(GuardPreset preset, const std::vector<float>& l) const noexcept {
  if (preset == GuardPreset::Category) {
    // Exactly three values means there are no category logits to return.
    if (l.size() <= 3) return {};
    return std::vector<float>(l.begin() + 3, l.end());
  }
  if (l.size() < 3) return {};
  switch (preset) {
    case GuardPreset::Safety: return {l[0], l[1], l[2]};
    case GuardPreset::Unsafe: return {log_sum_exp(l[0], l[1]), l[2]};
    default: return {l[0], log_sum_exp(l[1], l[2])};
  }
}

}  // namespace mevaro_decision::qwen3guard
