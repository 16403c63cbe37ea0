/*
 * Turns a question and a JSON state into rows of token ids, and turns the logits of those rows
 * back into one logit per option. encode_state renders and sanitizes the state once; encode then
 * joins instructions, state and option texts into a row, cutting the state when the row is too
 * long. A noul question with no descriptions of its own gets a second row without the state, which
 * option_logits uses to correct the first. The SarnState is shared by calls for the same state:
 * encode fills its char_ends on first need and later calls reuse it.
 */
#include "mevaro_decision/sarn.h"

#include <cmath>
#include <exception>
#include <new>

#include "json_util.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::sarn {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `chars` characters of `s` (all of it when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t chars) {
  // decode_utf8 is called only to move i past one whole character, so the cut does not split a
  // valid sequence.
  std::size_t i = 0;
  for (std::size_t k = 0; k < chars && i < s.size(); ++k) unicode::decode_utf8(s, i);
  return s.substr(0, i);
}

// The examples text of a score level object's truthy "examples" entry.
std::string examples_text(const Json& ex) {
  std::string out;
  if (ex.is_string()) {
    // A string is treated as a sequence of characters: "abc" gives "a, b, c".
    const std::string& s = ex.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t start = i;
      unicode::decode_utf8(s, i);
      if (start > 0) out += ", ";
      out.append(s, start, i - start);
    }
  } else if (ex.is_array()) {
    bool first = true;
    for (const auto& e : ex) {
      if (!first) out += ", ";
      first = false;
      out += value_text(e);
    }
  } else if (ex.is_object()) {
    // Only the keys of an object are listed; its values are dropped.
    bool first = true;
    for (auto it = ex.begin(); it != ex.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += it.key();
    }
  } else {
    out = pyjson::repr(ex);
  }
  return out;
}

// {"what": "Good", "examples": ["a", "b"]} gives "Good Examples: a, b". Without "what" the text
// starts with the space before "Examples:", which the final strip removes. A level that is not an
// object is used as plain text.
std::string level_text(const Json& level) {
  if (!level.is_object()) return py_strip(value_text(level));
  std::string text;
  if (auto it = level.find("what"); it != level.end()) text = value_text(*it);
  if (auto it = level.find("examples"); it != level.end() && truthy(*it)) {
    text += " Examples: ";
    text += examples_text(*it);
  }
  return py_strip(text);
}

Error question_error(std::string_view id, const std::string& message) {
  return Error::invalid("question " + std::string(id) + ": " + message);
}

// The text of one row: head, sep_text, then each option behind mask_text.
std::string row_text(const SarnTokens& t, const std::string& instructions, std::string_view state,
                     const std::vector<std::string>& options) {
  // With instructions "Pick", state "S" and options "x" and "y" the row reads: Pick S, sep_text,
  // mask_text x, mask_text y, all parted by single spaces. Stripping the joined head means an
  // empty state leaves no extra space after the instructions.
  std::string head;
  if (!instructions.empty()) {
    std::string joined = instructions;
    joined += ' ';
    joined.append(state);
    head = py_strip(joined);
  } else {
    head = py_strip(state);
  }
  std::string text = std::move(head);
  text += ' ';
  text += t.sep_text;
  text += ' ';
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) text += ' ';
    text += t.mask_text;
    text += ' ';
    text += py_strip(options[i]);
  }
  return text;
}

// Adds cls in front and sep at the end, so the size compared with max_len includes these two ids.
Result<std::vector<std::uint32_t>> row_ids(const SarnTokens& t, const layout::TokenEncoder& encoder,
                                           const std::string& text) {
  auto ids = encoder.encode(text);
  if (!ids.ok()) return std::move(ids).error();
  std::vector<std::uint32_t> out;
  out.reserve(ids->size() + 2);
  out.push_back(t.cls);
  out.insert(out.end(), ids->begin(), ids->end());
  out.push_back(t.sep);
  return out;
}

// Builds one row from `state_text`, shortening it until the row fits.
// `ends` is the state text's char_ends, computed on first need.
Result<SarnRow> build_row(const SarnLayout& l, const CharOffsetEncoder& encoder, std::string_view id,
                          const std::string& instructions, const std::vector<std::string>& options,
                          std::string_view state_text, std::optional<std::vector<std::size_t>>& ends,
                          bool& truncated) {
  SarnRow row;
  row.text = row_text(l.special_tokens, instructions, state_text, options);
  auto ids = row_ids(l.special_tokens, encoder, row.text);
  if (!ids.ok()) return std::move(ids).error();
  row.ids = std::move(ids).value();
  truncated = false;
  if (row.ids.size() > l.max_len) {
    // The offsets are worked out only for a row that is too long, and kept for the next question
    // on the same state. They describe the full state_text, so `ends` must not be shared between
    // different texts.
    if (!ends.has_value()) {
      auto e = encoder.char_ends(state_text);
      if (!e.ok()) return std::move(e).error();
      ends = std::move(e).value();
    }
    // Signed: a row far over the limit drives keep below zero.
    std::int64_t keep = static_cast<std::int64_t>(ends->size());
    std::size_t chars = 0;
    // Cutting text can change how the rest is tokenized, so the row is encoded again and measured
    // after each cut. The loop ends because keep falls by at least one on each pass.
    while (row.ids.size() > l.max_len) {
      if (keep < 1) {
        return question_error(id, "its instructions and options alone take " +
                                      std::to_string(row.ids.size()) + " tokens; the model reads at most " +
                                      std::to_string(l.max_len));
      }
      // Drops as many state tokens as the row has too many. With max_len 512, a row of 530 ids and
      // 100 state tokens, keep becomes 82 and the text is cut at the end of the 82nd token,
      // (*ends)[81].
      keep -= static_cast<std::int64_t>(row.ids.size() - l.max_len);
      // Once keep is below 1 the whole state goes. If the row is still too long after that, the
      // next pass returns the error above.
      chars = keep >= 1 ? (*ends)[static_cast<std::size_t>(keep - 1)] : 0;
      // Cuts from the full state_text again, not from the previous cut, because the offsets in
      // `ends` refer to the full text.
      row.text = row_text(l.special_tokens, instructions, first_chars(state_text, chars), options);
      auto again = row_ids(l.special_tokens, encoder, row.text);
      if (!again.ok()) return std::move(again).error();
      row.ids = std::move(again).value();
    }
    // Compares characters, not tokens, so the flag is set only when part of the state text was
    // really left out.
    truncated = chars < char_count(state_text);
  }
  // Records where each mask id stands. Marker k belongs to option k, since row_text writes one
  // mask_text before each option in order.
  for (std::size_t i = 0; i < row.ids.size(); ++i) {
    if (row.ids[i] == l.special_tokens.mask) row.markers.push_back(i);
  }
  // A missing or additional marker would pair logits with the wrong options, so a differing count
  // is an error.
  if (row.markers.size() != options.size()) {
    return question_error(id, "the text tokenizes to " + std::to_string(row.markers.size()) +
                                  " option markers for " + std::to_string(options.size()) + " options");
  }
  return row;
}

}  // namespace

// A string is returned as it is, without quotes; other values get their repr text.
std::string value_text(const Json& value) noexcept {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return pyjson::repr(value);
}

// Follows Python's truth rules: null, false, zero and empty strings, arrays and objects are false.
// The string "0" is true because it is not empty.
bool truthy(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// Strips whole code points from both ends, so white space of several bytes is removed too. Text
// made only of white space gives an empty string, as the second loop stops at b.
std::string py_strip(std::string_view text) noexcept {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t next = b;
    if (!detail::is_py_space(unicode::decode_utf8(text, next))) break;
    b = next;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Going backwards, step over continuation bytes to the lead byte, because decode_utf8 needs
    // the start of a character.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!detail::is_py_space(unicode::decode_utf8(text, probe))) break;
    e = start;
  }
  return std::string(text.substr(b, e - b));
}

// An object becomes one "key: value" line per member, in iteration order: {"a": 1, "b": "x"} gives
// "a: 1" and "b: x" on two lines, with no line break at the end.
std::string state_text(const Json& state) noexcept {
  if (state.is_string()) return state.get_ref<const std::string&>();
  if (!state.is_object()) return pyjson::repr(state);
  std::string out;
  bool first = true;
  for (auto it = state.begin(); it != state.end(); ++it) {
    if (!first) out += '\n';
    first = false;
    out += it.key();
    out += ": ";
    out += value_text(it.value());
  }
  return out;
}

// encode and option_logits do not repeat these checks, so a layout has to pass here before it is
// used.
Result<void> SarnLayout::validate() const noexcept {
  try {
    if (special_tokens.mask_text.empty() || special_tokens.sep_text.empty()) {
      return Error::invalid("special_tokens: mask_text and sep_text must not be empty");
    }
    if (max_len < 8) return Error::invalid("max_len=" + std::to_string(max_len) + " is too short");
    // Only this order is accepted because descriptions writes the true text first and
    // option_logits reads the true logit at index 0.
    if (noul.row_order != std::vector<std::string>{"true", "false"}) {
      return Error::invalid("noul.row_order " + pyjson::quoted_list(noul.row_order) +
                            " is not supported (expected " + pyjson::quoted_list({"true", "false"}) + ")");
    }
    // option_logits puts both numbers into its correction, where an infinity or NaN would spread
    // to the result.
    if (!std::isfinite(noul.zero_shot_prior.a) || !std::isfinite(noul.zero_shot_prior.b)) {
      return Error::invalid("noul.zero_shot_prior must be finite");
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

// build_row takes each mask id in a row for an option marker, so mask_text inside caller text has
// to be blanked out before the row is built.
std::string SarnLayout::sanitize(std::string_view text) const noexcept {
  return detail::blank_out(text, special_tokens.mask_text);
}

// Gives one text per option, in the order of the criteria. A choice without a truthy description
// falls back to its label.
Descriptions SarnLayout::descriptions(const question::Question& q) const noexcept {
  Descriptions out;
  if (const auto* labels = std::get_if<question::ChoiceCriteria>(&q.criteria)) {
    for (const auto& [label, description] : *labels) {
      out.texts.push_back(truthy(description) ? py_strip(value_text(description)) : py_strip(label));
    }
  } else if (const auto* levels = std::get_if<question::ScoreCriteria>(&q.criteria)) {
    for (const auto& level : levels->levels) out.texts.push_back(level_text(level));
  } else if (const auto* noul_c = std::get_if<question::NoulCriteria>(&q.criteria)) {
    const bool t = noul_c->true_description && truthy(*noul_c->true_description);
    const bool f = noul_c->false_description && truthy(*noul_c->false_description);
    out.texts.push_back(t ? value_text(*noul_c->true_description) : noul.default_true);
    out.texts.push_back(f ? value_text(*noul_c->false_description) : noul.default_false);
    // One description of its own is enough to turn zero_shot off; the other side then still uses
    // its default text.
    out.zero_shot = !t && !f;
  }
  return out;
}

Result<SarnState> SarnLayout::encode_state(const layout::TokenEncoder& encoder,
                                           const Json& state) const noexcept {
  try {
    const std::string text = state_text(state);
    auto ids = encoder.encode(text);
    if (!ids.ok()) return std::move(ids).error();
    SarnState out;
    // char_ends stays empty here. build_row later computes it from this sanitized text, the one
    // that goes into the rows.
    out.text = sanitize(text);
    // Counts the tokens of the state before sanitizing, without instructions, options, cls or sep.
    out.state_tokens = ids->size();
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::tokenizer(e.what());
  }
}

Result<SarnEncoded> SarnLayout::encode(const CharOffsetEncoder& encoder, SarnState& state,
                                       std::string_view id, const question::Question& q) const noexcept {
  try {
    Descriptions d = descriptions(q);
    const std::string instructions = sanitize(q.instructions);
    // Sanitizing comes after descriptions has picked the texts, so labels and default texts are
    // covered as well.
    for (auto& t : d.texts) t = sanitize(t);
    SarnEncoded out;
    out.zero_shot = d.zero_shot;
    out.kind = static_cast<std::uint8_t>(q.kind);
    auto first = build_row(*this, encoder, id, instructions, d.texts, state.text, state.char_ends,
                           out.truncated);
    if (!first.ok()) return std::move(first).error();
    out.rows.push_back(std::move(first).value());
    if (d.zero_shot) {
      // The second row has an empty state, so it needs offsets and a truncated flag of its own;
      // sharing them would mix up the values that belong to state.text.
      std::optional<std::vector<std::size_t>> own;
      bool unused = false;
      auto second = build_row(*this, encoder, id, instructions, d.texts, std::string_view(), own, unused);
      if (!second.ok()) return std::move(second).error();
      out.rows.push_back(std::move(second).value());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

// row_logits must be in the order of encoded.rows, with one logit per marker. A noul result comes
// back as {false, true}, the reverse of the marker order; other kinds return the first row
// unchanged. Missing rows give an empty vector.
std::vector<float> SarnLayout::option_logits(const SarnEncoded& encoded,
                                             const std::vector<std::vector<float>>& row_logits) const noexcept {
  if (encoded.rows.empty() || row_logits.empty()) return {};
  if (encoded.kind != static_cast<std::uint8_t>(question::QuestionKind::Noul)) return row_logits[0];
  // A noul row has its true marker first and its false marker second.
  if (row_logits[0].size() < 2) return {};
  const float t = row_logits[0][0];
  const float f = row_logits[0][1];
  double d = 0.0;
  if (encoded.zero_shot && row_logits.size() > 1 && row_logits[1].size() >= 2) {
    const double zt = row_logits[1][0];
    const double zf = row_logits[1][1];
    // The second row shows how far the model leans to true without the state. With a = 1, b = 0.5,
    // zt = 2 and zf = 1, d is 1.5, so t = 3 and f = 1 give {1, 1.5}. Without a usable second row d
    // stays 0.
    d = noul.zero_shot_prior.b + noul.zero_shot_prior.a * (zt - zf);
  }
  return {f, static_cast<float>(static_cast<double>(t) - d)};
}

}  // namespace mevaro_decision::sarn
