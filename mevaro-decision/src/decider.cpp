/*
 * Turns a question into token rows for a model that answers by choosing a labelled option, and
 * turns the model's output back into one number per option. encode_context() builds the shared
 * context ids once; encode() then copies them to the front of each row and adds a tail with the
 * question, its options and an opening bracket for the answer. A score question can instead be
 * split into isolated rows, one no/yes prompt per level, and option_logits() must get the same
 * isolated flag that encode() reported. The row code relies on the label and option limits that
 * validate() checks, so a layout should pass it first.
 */
#include "mevaro_decision/decider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_decision/strict_json.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::decider {

namespace {

using detail::quoted_question_error;

// The shortest round-trip digits without an exponent ("0", "-0", "1.5",
// "0.0000001", "inf", "NaN"), the form the temperature message shows.
std::string plain_decimal(double x) {
  // NaN and the infinities are handled by hand because std::to_chars would write "nan", possibly
  // with a sign, where the message uses "NaN".
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Fixed notation of a double can run long: the largest has 309 digits, and the smallest needs
  // over 320 places after the point. 400 bytes hold either with its sign, so the error code of
  // to_chars is not read.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The description text of a value: a string's own text, else dumps.
std::string description_text(const Json& v) { return detail::text_of(v); }

bool is_space(char32_t c) { return detail::is_py_space(c); }

// Encodes one piece of text on its own and adds its ids at the end of row; if the encoder fails,
// row is left as it was. Tokens cannot merge across two calls, so where the callers split their
// text affects the ids.
Result<void> append(const layout::TokenEncoder& encoder, std::string_view text, std::vector<std::uint32_t>& row) {
  auto ids = encoder.encode(text);
  if (!ids.ok()) return std::move(ids).error();
  row.insert(row.end(), ids->begin(), ids->end());
  return {};
}

// A numbered array element: "_index" first (an own "_index" member keeps
// that place and its value), then the element's members, or "value".
Json numbered(std::size_t index, Json element) {
  // The object is stored as a vector of pairs, so emplace_back fixes the member order but does not
  // look for duplicate keys. With index 0, {"a":1,"_index":7} becomes {"_index":7,"a":1}, and the
  // plain element "x" becomes {"_index":0,"value":"x"}.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  if (element.is_object()) {
    auto& inner = element.get_ref<Json::object_t&>();
    auto own = inner.find("_index");
    members.reserve(inner.size() + (own == inner.end() ? 1 : 0));
    members.emplace_back("_index", own != inner.end() ? std::move(own->second) : Json(index));
    for (auto& [key, value] : inner) {
      // An own "_index" was already moved to the front, so it is skipped here; adding it again
      // would give a duplicate key with a moved-from value.
      if (key != "_index") members.emplace_back(key, std::move(value));
    }
  } else {
    members.emplace_back("_index", Json(index));
    members.emplace_back("value", std::move(element));
  }
  return out;
}

// Checks the question, then builds its prompts. The bool in the result is true when each prompt
// stands for one score level, and false when a single prompt lists all the options.
Result<std::pair<std::vector<DeciderPrompt>, bool>> render_prompts(const DeciderLayout& l, std::string_view id,
                                                                   const question::Question& q) {
  if (q.instructions.empty()) {
    return quoted_question_error(id, "empty 'instructions'; add the text the model should answer");
  }
  std::size_t n = 0;
  std::uint64_t limit = l.max_options;
  const char* unit = "options";
  switch (q.kind) {
    case question::QuestionKind::Choice: n = std::get<question::ChoiceCriteria>(q.criteria).size(); break;
    case question::QuestionKind::Score:
      n = std::get<question::ScoreCriteria>(q.criteria).levels.size();
      limit = l.max_levels;
      unit = "levels";
      break;
    // A noul question counts as two options and is held to the same limits as a choice, so a
    // layout with min_options=3 rejects every noul question.
    case question::QuestionKind::Noul: n = 2; break;
  }
  if (n > limit) return Error::too_many_options(std::string(id), n, static_cast<std::size_t>(limit));
  if (n < l.min_options) {
    return quoted_question_error(id, "the model needs " + std::to_string(l.min_options) + ".." +
                                         std::to_string(limit) + " " + unit + ", got " + std::to_string(n));
  }
  const std::string instructions = restore_instructions(q.instructions);
  std::vector<DeciderPrompt> prompts;
  // Isolated levels: each level becomes its own no/yes question, so three levels give three
  // prompts with two options each. The limits above still count levels, not these two options.
  if (q.kind == question::QuestionKind::Score && l.isolated_levels) {
    const auto& levels = std::get<question::ScoreCriteria>(q.criteria).levels;
    prompts.reserve(levels.size());
    for (const auto& level : levels) {
      const std::string text = description_text(level);
      // The level's own number is cut off, so "2: good" is proposed as "good" and the model judges
      // the wording without its place on the scale. The order "no", "yes" must stay, since
      // option_logits() reads column 0 as no and column 1 as yes.
      prompts.push_back({instructions + "\nProposed answer: " + std::string(strip_level_number(text)) +
                             "\nDoes the proposed answer fit?",
                         {"no", "yes"}});
    }
    return std::make_pair(std::move(prompts), true);
  }
  DeciderPrompt p{instructions, {}};
  p.options.reserve(n);
  switch (q.kind) {
    case question::QuestionKind::Choice:
      for (const auto& [label, description] : std::get<question::ChoiceCriteria>(q.criteria)) {
        p.options.push_back(detail::is_blank(description) ? label : label + ": " + description_text(description));
      }
      break;
    case question::QuestionKind::Score: {
      const auto& levels = std::get<question::ScoreCriteria>(q.criteria).levels;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        // Levels are numbered from 0 by position, and a number already in the text is kept here: a
        // second level "1: fair" becomes "1: 1: fair".
        p.options.push_back(std::to_string(i) + ": " + description_text(levels[i]));
      }
      break;
    }
    case question::QuestionKind::Noul: {
      const auto& noul = std::get<question::NoulCriteria>(q.criteria);
      auto word = [](const char* w, const std::optional<Json>& d) {
        return !d || detail::is_blank(*d) ? std::string(w) : std::string(w) + ": " + description_text(*d);
      };
      // No comes before yes, whichever descriptions are given. A missing or blank description
      // leaves the bare word; otherwise the option reads like "no: the text".
      p.options.push_back(word("no", noul.false_description));
      p.options.push_back(word("yes", noul.true_description));
      break;
    }
  }
  prompts.push_back(std::move(p));
  return std::make_pair(std::move(prompts), false);
}

// The row tail of one prompt, in text form or token form by its size.
Result<void> append_tail(const DeciderLayout& l, const layout::TokenEncoder& encoder, const DeciderPrompt& p,
                         std::vector<std::uint32_t>& row) {
  const std::string head = "\n\nQuestion: " + p.question + "\nOptions:";
  const std::size_t m = p.options.size();
  // Few options: the whole tail is encoded in one call. With labels A and B, the text after the
  // head is "\n(A) red\n(B) blue\nAnswer: (", and the open bracket makes the label the next thing
  // to predict.
  if (m <= l.labels.narrow) {
    std::string text = head;
    for (std::size_t k = 0; k < m && k < l.labels.strings.size(); ++k) {
      text += "\n(";
      text += l.labels.strings[k];
      text += ") ";
      text += p.options[k];
    }
    text += "\nAnswer: (";
    return append(encoder, text, row);
  }
  // Many options: the tail is encoded in pieces, and each label goes in as its ready-made id after
  // open_ids. The label's token therefore does not depend on how the encoder would split or merge
  // the text around it.
  if (auto r = append(encoder, head, row); !r.ok()) return r;
  // The loop ends with the shorter of options and labels, so a missing label would drop an option
  // without an error. validate() rules that out for max_options and max_levels.
  for (std::size_t k = 0; k < m && k < l.labels.ids.size(); ++k) {
    row.insert(row.end(), l.labels.open_ids.begin(), l.labels.open_ids.end());
    row.push_back(l.labels.ids[k]);
    if (auto r = append(encoder, ") " + p.options[k], row); !r.ok()) return r;
  }
  return append(encoder, "\nAnswer: (", row);
}

}  // namespace

// Computes log(1 / (1 + exp(-x))), which is about -0.693 at x = 0. The two branches are equal in
// exact arithmetic, but for x = -1000 the first would overflow exp(1000) and give -inf, while the
// second gives -1000.
double log_sigmoid(double x) noexcept {
  if (x > -30) return -std::log1p(std::exp(-x));
  return x - std::log1p(std::exp(x));
}

// Drops a leading level number: optional space, an optional minus, digits, optional space, a colon
// and the space after it. " -1 : bad" gives "bad", "3:" gives an empty view, and "3 stars" comes
// back whole because no colon follows. The result points into text, so it must not outlive it.
std::string_view strip_level_number(std::string_view text) noexcept {
  std::size_t i = 0;
  // Decodes the character at i and sets next to the position after it without moving i. The loops
  // take over next only when the character matches, so multi-byte characters are consumed whole or
  // not at all.
  auto peek = [&](std::size_t& next) {
    next = i;
    return unicode::decode_utf8(text, next);
  };
  std::size_t next = 0;
  while (i < text.size() && is_space(peek(next))) i = next;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < text.size() && unicode::is_decimal_digit(peek(next))) {
    i = next;
    ++digits;
  }
  if (digits == 0) return text;
  while (i < text.size() && is_space(peek(next))) i = next;
  if (i >= text.size() || text[i] != ':') return text;
  ++i;
  while (i < text.size() && is_space(peek(next))) i = next;
  return text.substr(i);
}

// Copies value and numbers the elements of each array, at whatever depth, that has at least
// min_len elements. With min_len 2, ["a",{"b":1}] becomes
// [{"_index":0,"value":"a"},{"_index":1,"b":1}], while a one-element array keeps its plain form.
Json annotate_indices(const Json& value, std::uint64_t min_len) noexcept {
  if (!value.is_structured()) return value;
  // Built bottom-up with an explicit stack: a state may nest deeper than
  // recursion could go.
  struct Frame {
    const Json* src;
    std::size_t next = 0;  // the child being built or due
    Json out;
    bool numbered = false;
  };
  auto open = [&](const Json& v) {
    Frame f{&v, 0, v.is_array() ? Json::array() : Json::object(), v.is_array() && v.size() >= min_len};
    if (v.is_array()) {
      f.out.get_ref<Json::array_t&>().reserve(v.size());
    } else {
      f.out.get_ref<Json::object_t&>().reserve(v.size());
    }
    return f;
  };
  // An object's members sit in a vector, so the n-th one is at begin() + n.
  auto member_at = [](const Frame& f) -> const auto& {
    return *(f.src->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(f.next));
  };
  auto child = [&](const Frame& f) -> const Json& {
    if (f.src->is_array()) return (*f.src)[f.next];
    return member_at(f).second;
  };
  // Adds a finished child to its parent and only then moves next on. Until that point next still
  // names the child's place, which supplies both its array index and its member key.
  auto attach = [&](Frame& f, Json c) {
    if (f.src->is_array()) {
      f.out.get_ref<Json::array_t&>().push_back(f.numbered ? numbered(f.next, std::move(c)) : std::move(c));
    } else {
      f.out.get_ref<Json::object_t&>().emplace_back(member_at(f).first, std::move(c));
    }
    ++f.next;
  };
  std::vector<Frame> stack;
  stack.push_back(open(value));
  for (;;) {
    Frame& f = stack.back();
    // All children are attached. The result is moved out before pop_back destroys the frame, then
    // handed to the parent, or returned if this was the root. An empty array or object arrives
    // here at once.
    if (f.next == f.src->size()) {
      Json done = std::move(f.out);
      stack.pop_back();
      if (stack.empty()) return done;
      attach(stack.back(), std::move(done));
      continue;
    }
    const Json& c = child(f);
    if (c.is_structured()) {
      // next is not advanced here; attach() does that when the child's frame is finished. c refers
      // to the source value, not to the stack, so it stays valid when the vector grows.
      stack.push_back(open(c));  // invalidates f
    } else {
      attach(f, c);
    }
  }
}

std::string restore_instructions(const std::string& text) noexcept {
  try {
    // Cheap tests first, so ordinary prose is not parsed. A literal backslash followed by u may
    // pass this test too, which only costs the parse below.
    if (text.empty() || (text[0] != '{' && text[0] != '[') || text.find("\\u") == std::string::npos) return text;
    // The capped reader: too deep a text fails to parse and stays as given.
    auto parsed = strict_json::parse(text);
    if (!parsed.ok()) return text;
    const Json value = strict_json::to_json(*parsed);
    // The text is rewritten only if dumping the parsed value with escapes gives it back byte for
    // byte. JSON with other spacing, for instance, is kept as given instead of being reformatted.
    if (pyjson::dumps(value, true) != text) return text;
    return pyjson::dumps(value, false);
  } catch (...) {
    return text;
  }
}

Result<void> DeciderLayout::validate() const noexcept {
  try {
    const std::size_t count = labels.strings.size();
    if (count != labels.ids.size()) {
      return Error::invalid("labels: " + std::to_string(count) + " strings but " + std::to_string(labels.ids.size()) +
                            " ids");
    }
    // There must be a label for each option of the largest question and for the whole narrow
    // range. With max_options=10 and max_levels=12, at least 12 labels are needed.
    if (count < labels.narrow || count < std::max(max_options, max_levels)) {
      return Error::invalid("labels: " + std::to_string(count) + " labels cannot cover narrow=" +
                            std::to_string(labels.narrow) + ", max_options=" + std::to_string(max_options) +
                            ", max_levels=" + std::to_string(max_levels));
    }
    if (min_options < 1 || min_options > max_options || min_options > max_levels) {
      return Error::invalid("min_options=" + std::to_string(min_options) + " does not fit max_options=" +
                            std::to_string(max_options) + " / max_levels=" + std::to_string(max_levels));
    }
    // Written as !(x > 0) so that NaN fails as well, since a comparison with NaN is false.
    // option_logits() divides by this value.
    if (!(isolated_row_temperature > 0) || !std::isfinite(isolated_row_temperature)) {
      return Error::invalid("isolated_row_temperature must be positive, got " +
                            plain_decimal(isolated_row_temperature));
    }
    if (neutralize_none || !independent_rows) {
      return Error::invalid("neutralize_none and packed rows (independent_rows=false) are not supported");
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

// Encodes the state that all questions share. A string state goes in verbatim, without quotes;
// other values are numbered by annotate_indices() and written as JSON.
Result<DeciderContext> DeciderLayout::encode_context(const layout::TokenEncoder& encoder,
                                                     const Json& state) const noexcept {
  try {
    std::string text = "Context:\n";
    if (state.is_string()) {
      text += state.get_ref<const std::string&>();
    } else {
      pyjson::write_value(text, annotate_indices(state, index_arrays_min_len), pyjson::dumps_options(false));
    }
    auto ids = encoder.encode(text);
    if (!ids.ok()) return std::move(ids).error();
    DeciderContext out;
    // The full token count is kept before the cut, so callers can see how much was lost. With a
    // limit of 100 and 130 tokens, tokens is 130, truncated is true and ids holds the first 100;
    // the end of the state is dropped.
    out.tokens = ids->size();
    out.truncated = ids->size() > max_ctx_tokens;
    if (out.truncated) ids->resize(static_cast<std::size_t>(max_ctx_tokens));
    out.ids = std::move(ids).value();
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::tokenizer(e.what());
  }
}

// Gives the prompts as text, from the same function and with the same checks that encode() uses,
// so they match the questions and options behind its rows.
Result<std::pair<std::vector<DeciderPrompt>, bool>> DeciderLayout::render(
    std::string_view id, const question::Question& question) const noexcept {
  try {
    return render_prompts(*this, id, question);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

Result<DeciderEncoding> DeciderLayout::encode(const layout::TokenEncoder& encoder,
                                              const std::vector<std::uint32_t>& context_ids, std::string_view id,
                                              const question::Question& question) const noexcept {
  try {
    auto rendered = render_prompts(*this, id, question);
    if (!rendered.ok()) return std::move(rendered).error();
    auto& [prompts, isolated] = *rendered;
    DeciderEncoding out;
    out.isolated = isolated;
    // In isolated form the options are the rows themselves; otherwise they are the entries of the
    // single prompt, which render_prompts() adds in that case, so front() is valid.
    out.options = isolated ? prompts.size() : prompts.front().options.size();
    out.rows.reserve(prompts.size());
    for (const auto& p : prompts) {
      // Each row begins with its own copy of the context. The tail is added whole, with no length
      // limit applied here.
      std::vector<std::uint32_t> row = context_ids;
      if (auto r = append_tail(*this, encoder, p, row); !r.ok()) return std::move(r).error();
      out.rows.push_back(std::move(row));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// Gives one value per option. In shared form these are the first entries of the first row, at most
// as many as that row holds; in isolated form options is not used and each row yields one value.
std::vector<float> DeciderLayout::option_logits(bool isolated, std::uint64_t options,
                                                const std::vector<std::vector<float>>& row_logits) const noexcept {
  std::vector<float> out;
  if (!isolated) {
    if (row_logits.empty()) return out;
    const auto& first = row_logits.front();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(options, first.size()));
    out.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  out.reserve(row_logits.size());
  for (const auto& row : row_logits) {
    if (row.size() < 2) break;  // the runner's shape check rules this out
    const double no = row[0];
    const double yes = row[1];
    // The log-probability of yes against no, softened by the temperature: no=0, yes=2 and
    // temperature 2 give log_sigmoid(1), about -0.313. Each level is judged alone, so the
    // probabilities need not sum to one.
    out.push_back(static_cast<float>(log_sigmoid((yes - no) / isolated_row_temperature)));
  }
  return out;
}

}  // namespace mevaro_decision::decider
