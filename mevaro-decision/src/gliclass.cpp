/*
 * Encodes a question and a state as one token row in which each label follows a marker token, and
 * maps the label logits back to option logits. Call::make first decides which texts act as labels,
 * text() joins them with the instructions and state, and encode() tokenises, cuts to max_len and
 * finds the markers again by id. Cutting happens at the end, so the state is lost before the
 * labels.
 */
#include "mevaro_decision/gliclass.h"

#include <exception>
#include <new>

#include "json_util.h"

namespace mevaro_decision::gliclass {

// A lone label yields one logit, so the false option gets a fixed 0 and comes first: {1.5} becomes
// {0, 1.5}. Other modes already have one logit per option.
std::vector<float> option_logits(Mode mode, const std::vector<float>& label_logits) noexcept {
  if (mode == Mode::NoulSingle) {
    if (label_logits.empty()) return {};
    return {0.0f, label_logits[0]};
  }
  return label_logits;
}

Call Call::make(const question::Question& q) noexcept {
  Call c;
  if (const auto* noul = std::get_if<question::NoulCriteria>(&q.criteria)) {
    // Both descriptions must say something for the pair form; with only one of them, the question
    // falls back to the single form.
    const bool f = noul->false_description && !detail::is_blank(*noul->false_description);
    const bool t = noul->true_description && !detail::is_blank(*noul->true_description);
    if (f && t) {
      c.labels = {detail::text_of(*noul->false_description), detail::text_of(*noul->true_description)};
      c.instructions = q.instructions;
      c.mode = Mode::NoulPair;
    } else {
      // The instructions themselves become the label here, and c.instructions stays empty so that
      // text() doesn't write them twice.
      c.labels = {q.instructions};
      c.mode = Mode::NoulSingle;
    }
    return c;
  }
  c.labels = q.render_options();
  c.instructions = q.instructions;
  c.mode = Mode::Options;
  return c;
}

std::string GliclassLayout::sanitize(std::string_view text) const noexcept {
  std::string out(text);
  // Each pass works on the result of the one before, so the order of sanitize_texts can matter.
  for (const auto& s : sanitize_texts) out = detail::blank_out(out, s);
  return out;
}

std::string GliclassLayout::state_text(const Json& state) const noexcept {
  return sanitize(detail::text_of(state));
}

std::string GliclassLayout::text(std::string_view state_text, const Call& call) const noexcept {
  std::string out;
  for (const auto& label : call.labels) {
    out += special_tokens.label_text;
    out += sanitize(label);
  }
  out += special_tokens.text_sep_text;
  out += sanitize(call.instructions);
  // The state is appended as given, so callers must pass the output of state_text(), which has
  // already been sanitized.
  out.append(state_text);
  return out;
}

Result<GliclassRow> GliclassLayout::encode(const layout::TokenEncoder& encoder, std::string_view state_text,
                                           const question::Question& question) const noexcept {
  try {
    const Call call = Call::make(question);
    auto ids = encoder.encode(text(state_text, call));
    if (!ids.ok()) return std::move(ids).error();
    // Two places are kept for cls and sep, so a max_len of 512 leaves 510; the test stops the
    // unsigned subtraction from wrapping below 2.
    const std::uint64_t room = max_len < 2 ? 0 : max_len - 2;
    const std::size_t kept = ids->size() < room ? ids->size() : static_cast<std::size_t>(room);
    GliclassRow row;
    row.mode = call.mode;
    row.ids.reserve(kept + 2);
    row.ids.push_back(special_tokens.cls);
    row.ids.insert(row.ids.end(), ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(kept));
    row.ids.push_back(special_tokens.sep);
    // Positions count from the start of the finished row, cls included, so a marker that is the
    // first encoded id has position 1.
    for (std::size_t i = 0; i < row.ids.size(); ++i) {
      if (row.ids[i] == special_tokens.label) row.positions.push_back(i);
    }
    // Fewer markers than labels means that some are absent from the cut row, so those options
    // could not be scored.
    if (row.positions.size() < call.labels.size()) {
      return Error::too_many_options(std::string(), question.option_count(),
                                     static_cast<std::size_t>(max_len));
    }
    if (row.positions.size() > call.labels.size()) {
      return Error::invalid("the instructions and state together form the model's " +
                            special_tokens.label_text + " marker; rephrase them");
    }
    row.truncated = ids->size() > room && !state_text.empty();
    return row;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace mevaro_decision::gliclass
