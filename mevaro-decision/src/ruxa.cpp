/*
 * Writes JSON states and questions as indented outline text and encodes them into token rows with
 * marked option positions. encode_state produces a capped state prefix, and encode copies that
 * prefix, then adds the question, its options and a closing decide token. Text from the state or a
 * question goes through escape_delimiters before the tokenizer, so marker tokens enter a row as
 * ids and not through text. render_question and encode share one rendering routine, so the options
 * shown and the options encoded agree. The size limits live in RuxaLayout, and validate has to be
 * called separately, as the other methods do not call it.
 */
#include "mevaro_decision/ruxa.h"

#include <algorithm>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::ruxa {

namespace {

// Booleans are spelled as in Python, null becomes empty text, and strings appear without quotes or
// escapes.
std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::string();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: return pyjson::float_repr_upto(16, v.get<double>());
    case Json::value_t::string: return v.get_ref<const std::string&>();
    default: return std::string();
  }
}

// Builds the outline text. An array item's text loses its leading white
// space; rather than rendering each item separately and stripping it, the
// writer drops white space while `strip_` is set, from the item's "- " until
// its first other character.
class Outline {
 public:
  // Walks with its own stack, so depth does not use up the call stack. {"a":[1,{"b":2}]} at depth
  // 0 gives the lines "a:", "  - 1" and "  - b: 2"; a second member of the inner object would be
  // indented by four blanks, in line with b. The text is moved out at the end, so an Outline
  // serves one call.
  std::string render(const Json& value, std::size_t depth) {
    if (!value.is_structured()) return scalar_text(value);
    open(value, depth);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool array = f.container->is_array();
      if (f.it == f.container->end()) {
        stack_.pop_back();
        // Needed for items without visible text: in [[],1] a flag left set would swallow the line
        // break before "- 1".
        strip_ = false;  // this container was an item, and its text is complete
        continue;
      }
      if (!f.first) emit("\n");
      f.first = false;
      const std::size_t d = f.depth;
      // Refers to the caller's value, not to the frame, so it survives the push in open.
      const Json& item = *f.it;
      if (array) {
        ++f.it;
        indent(d);
        emit("- ");
        strip_ = true;
        if (item.is_structured()) {
          open(item, d + 1);  // invalidates f
        } else {
          emit(scalar_text(item));
          // Cleared even when the text was all white space, so the next line break is still
          // written.
          strip_ = false;
        }
      } else {
        // The name belongs to the object, so the reference stays good after the iterator moves on.
        const std::string& key = f.it.key();
        ++f.it;
        indent(d);
        emit(key);
        if (item.is_structured()) {
          emit(":\n");
          open(item, d + 1);  // invalidates f
        } else {
          emit(": ");
          emit(scalar_text(item));
        }
      }
    }
    return std::move(out_);
  }

 private:
  // depth is the indent level of the container's children, two blanks per level.
  struct Frame {
    const Json* container;
    Json::const_iterator it;
    std::size_t depth;
    bool first;
  };

  void open(const Json& c, std::size_t depth) { stack_.push_back({&c, c.begin(), depth, true}); }

  void indent(std::size_t depth) {
    // Blanks are stripped anyway; skipping them keeps deep nesting linear.
    if (!strip_) out_.append(2 * depth, ' ');
  }

  // While strip_ is set, drops leading white space and writes from the first other character on. A
  // piece that is all white space leaves the flag set for the next piece.
  void emit(std::string_view s) {
    if (!strip_) {
      out_.append(s);
      return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t start = i;
      // decode_utf8 moves i past one whole character, so start keeps the place where that
      // character begins.
      if (!detail::is_py_space(unicode::decode_utf8(s, i))) {
        strip_ = false;
        out_.append(s.substr(start));
        return;
      }
    }
  }

  std::string out_;
  std::vector<Frame> stack_;
  bool strip_ = false;
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using detail::member;

Error question_error(std::string_view id, std::string_view message) {
  return detail::quoted_question_error(id, message);
}

// Works largely from the raw definition, so structured instructions come out as an outline instead
// of the JSON text held in q.instructions.
Result<RenderedQuestion> render(const RuxaLayout& layout, std::string_view id,
                                const question::Question& q) {
  RenderedQuestion out;
  const Json* criteria = member(q.definition, "criteria");
  switch (q.kind) {
    case question::QuestionKind::Choice: {
      // Stricter than parsing: a choice given as a plain list of labels is accepted there but
      // refused here.
      if (!criteria || !criteria->is_object()) {
        return question_error(id, detail::kChoiceCriteriaObject);
      }
      if (const auto* labels = std::get_if<question::ChoiceCriteria>(&q.criteria)) {
        for (const auto& [label, description] : *labels) {
          out.options.push_back(option_text(label, &description));
        }
      }
      break;
    }
    case question::QuestionKind::Score:
      if (const auto* levels = std::get_if<question::ScoreCriteria>(&q.criteria)) {
        // Levels carry no "level i" prefix, unlike in Question::render_options.
        for (const auto& level : levels->levels) out.options.push_back(render_value(level, 0));
      }
      break;
    case question::QuestionKind::Noul:
      if (criteria && criteria->is_object()) {
        // False comes before true, as in the other renderings, so index 0 is "no".
        out.options.push_back(option_text("no", member(*criteria, "false")));
        out.options.push_back(option_text("yes", member(*criteria, "true")));
      } else {
        out.options.push_back("no");
        out.options.push_back("yes");
      }
      break;
  }
  const std::size_t n = out.options.size();
  if (n > layout.max_options) {
    return Error::too_many_options(std::string(id), n,
                                   static_cast<std::size_t>(layout.max_options));
  }
  // With limits 2 and 4, a single option is reported as "the model needs 2..4 options, got 1".
  if (n < layout.min_options) {
    return question_error(id, "the model needs " + std::to_string(layout.min_options) + ".." +
                                  std::to_string(layout.max_options) + " options, got " +
                                  std::to_string(n));
  }
  if (const Json* instructions = member(q.definition, "instructions")) {
    out.instructions = render_value(*instructions, 0);
  }
  return out;
}

Result<void> append_text(const layout::TokenEncoder& encoder, std::string_view text,
                         std::vector<std::uint32_t>& row) {
  // escape_delimiters may return a view into storage, so storage has to live until encode is done.
  // On an error the row is left unchanged.
  std::string storage;
  auto ids = encoder.encode(escape_delimiters(text, storage));
  if (!ids.ok()) return std::move(ids).error();
  row.insert(row.end(), ids->begin(), ids->end());
  return {};
}

}  // namespace

// Rewrites "<|name|>" as "<¦name¦>", where the name is one or more ASCII letters, digits or
// underscores. Without any "<|" the input view is returned and nothing is copied. Otherwise the
// result points into storage and is valid as long as storage is left alone.
std::string_view escape_delimiters(std::string_view text, std::string& storage) noexcept {
  std::size_t p = text.find("<|");
  if (p == std::string_view::npos) return text;
  storage.clear();
  // A rewritten marker grows by two bytes, so the extra 8 cover four of them before the string has
  // to grow.
  storage.reserve(text.size() + 8);
  std::size_t copied = 0;  // text before this index is in storage
  while (p != std::string_view::npos) {
    std::size_t name_end = p + 2;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    // The name must not be empty, so "<||>" stays as it is.
    if (name_end > p + 2 && text.substr(name_end, 2) == "|>") {
      storage.append(text.substr(copied, p - copied));
      storage += "<\xC2\xA6";
      storage.append(text.substr(p + 2, name_end - (p + 2)));
      storage += "\xC2\xA6>";
      copied = name_end + 2;
      p = text.find("<|", copied);
    } else {
      // Moves on by one character and copies nothing yet. In "<|<|a|>" the first "<|" fails, the
      // second matches, and the text becomes "<|<¦a¦>".
      p = text.find("<|", p + 1);
    }
  }
  storage.append(text.substr(copied));
  return storage;
}

std::string render_value(const Json& value, std::size_t depth) noexcept {
  return Outline().render(value, depth);
}

// A missing or blank description leaves the bare name, without a colon.
std::string option_text(std::string_view name, const Json* description) noexcept {
  std::string out(name);
  if (description && !detail::is_blank(*description)) {
    out += ": ";
    out += render_value(*description, 0);
  }
  return out;
}

Result<void> RuxaLayout::validate() const noexcept {
  if (max_state_tokens == 0 || max_row_tokens == 0) {
    return Error::invalid("max_state_tokens=" + std::to_string(max_state_tokens) +
                          " and max_row_tokens=" + std::to_string(max_row_tokens) +
                          " must be positive");
  }
  // A minimum of at least 1 means that, under a validated layout, a question without options is
  // refused by render.
  if (min_options < 1 || min_options > max_options) {
    return Error::invalid("min_options=" + std::to_string(min_options) +
                          " does not fit max_options=" + std::to_string(max_options));
  }
  return {};
}

// Keeps the start of the state and drops the end when it is too long. With max_state_tokens 4 and
// 6 text tokens, room is 3: ids holds the state marker plus 3 tokens, tokens is 6 and truncated is
// true.
Result<RuxaState> RuxaLayout::encode_state(const layout::TokenEncoder& encoder,
                                           const Json& state) const noexcept {
  try {
    const std::string text = render_value(state, 0);
    std::string storage;
    auto ids = encoder.encode(escape_delimiters(text, storage));
    if (!ids.ok()) return std::move(ids).error();
    // One place is kept for the state marker. The test for zero stops the unsigned subtraction
    // from wrapping to a huge limit.
    const std::uint64_t room = max_state_tokens > 0 ? max_state_tokens - 1 : 0;
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, ids->size()));
    RuxaState out;
    out.ids.reserve(keep + 1);
    out.ids.push_back(special_tokens.state);
    out.ids.insert(out.ids.end(), ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(keep));
    // The full length before cutting, without the marker.
    out.tokens = ids->size();
    out.truncated = ids->size() > room;
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::tokenizer(e.what());
  }
}

Result<RenderedQuestion> RuxaLayout::render_question(std::string_view id,
                                                     const question::Question& question) const noexcept {
  try {
    return render(*this, id, question);
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// A row is the state, the question marker, the instructions, each option between its open and
// close markers, and the decide marker. With 3 state ids, 2 instruction tokens and two options of
// one token each, opt_pos is 8 and 11, decide_pos is 12, and the row has 13 tokens.
Result<RuxaRow> RuxaLayout::encode(const layout::TokenEncoder& encoder,
                                   const std::vector<std::uint32_t>& state_ids, std::string_view id,
                                   const question::Question& question) const noexcept {
  try {
    auto rendered = render(*this, id, question);
    if (!rendered.ok()) return std::move(rendered).error();
    RuxaRow row;
    // Copied, so the caller can use the same state ids for further questions.
    row.ids = state_ids;
    row.ids.push_back(special_tokens.question);
    if (auto r = append_text(encoder, rendered->instructions, row.ids); !r.ok()) {
      return std::move(r).error();
    }
    for (const auto& option : rendered->options) {
      row.ids.push_back(special_tokens.option_open);
      if (auto r = append_text(encoder, option, row.ids); !r.ok()) return std::move(r).error();
      // Taken before the push, so it is the index of the option's close marker. Entries follow
      // option order.
      row.opt_pos.push_back(row.ids.size());
      row.ids.push_back(special_tokens.option_close);
    }
    row.decide_pos = row.ids.size();
    row.ids.push_back(special_tokens.decide);
    // The whole row counts, markers included, and a row exactly at the limit passes. Longer rows
    // are refused, not cut, since cutting would lose the positions recorded above.
    if (row.ids.size() > max_row_tokens) {
      return question_error(id, "the row is " + std::to_string(row.ids.size()) + " tokens (" +
                                    std::to_string(state_ids.size()) +
                                    " of them the state); the model's limit is " +
                                    std::to_string(max_row_tokens));
    }
    return row;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::ruxa
