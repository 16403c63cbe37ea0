// Whether the tree's two strict JSON readers, tovra::json (throws) and
// mevaro_decision::strict_json (returns errors), agree on one text: both
// accept it with equal values, or both refuse it with the same message. They
// may differ only where their wording is set apart on purpose: the decision
// library refuses a text that is not UTF-8 as a whole, and its json_core
// Rules word a few escape and end-of-input faults its own way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <json_core/reader.h>

#include "mevaro_decision/strict_json.h"
#include "support/json.h"

namespace json_core_test {

struct Outcome {
  bool ok = false;
  std::string message;  // when refused
};

inline Outcome tovra_parse(std::string_view text, tovra::json::Value* value = nullptr) {
  try {
    auto v = tovra::json::parse(text);
    if (value) *value = std::move(v);
    return {true, ""};
  } catch (const tovra::Error& e) {
    return {false, e.message()};
  }
}

inline Outcome tovra_document(std::string_view text) {
  try {
    tovra::json::Document doc(text);
    return {true, ""};
  } catch (const tovra::Error& e) {
    return {false, e.message()};
  }
}

inline Outcome mevaro_parse(std::string_view text, nlohmann::ordered_json* value = nullptr) {
  auto r = mevaro_decision::strict_json::parse(text);
  if (!r.ok()) return {false, r.error().to_string()};
  if (value) *value = mevaro_decision::strict_json::to_json(*r);
  return {true, ""};
}

// The core alone with `rules`, building nothing.
inline Outcome core_read(std::string_view text, const json_core::Rules& rules) {
  struct Nothing {
    void null_value(const json_core::Mark&, const json_core::Mark&) {}
    void boolean(bool, const json_core::Mark&, const json_core::Mark&) {}
    void number(const json_core::Number&, const json_core::Mark&, const json_core::Mark&) {}
    void string(std::string_view, const json_core::Mark&, const json_core::Mark&) {}
    void begin_array(const json_core::Mark&) {}
    void end_array(const json_core::Mark&) {}
    void begin_object(const json_core::Mark&) {}
    void key(std::string_view, const json_core::Mark&, std::size_t) {}
    void end_object(const json_core::Mark&) {}
  } nothing;
  if (const auto failure = json_core::read(text, nothing, rules)) return {false, failure->message(text)};
  return {true, ""};
}

// The decision library's rules (see mevaro-decision/src/strict_json.cpp).
inline constexpr json_core::Rules kDecisionRules{
    .hex_digit_by_digit = true, .pair_checked_ahead = true, .eof_after_comma_ends_object = true};

// Empty when the readers agree on `text`, else what differs.
inline std::string disagreement(std::string_view text) {
  tovra::json::Value tv;
  nlohmann::ordered_json mv;
  const Outcome t = tovra_parse(text, &tv);
  const Outcome d = tovra_document(text);
  const Outcome m = mevaro_parse(text, &mv);
  const auto show = [](const Outcome& o) { return o.ok ? std::string("accepted") : "\"" + o.message + "\""; };
  if (t.ok != d.ok || t.message != d.message) return "parse " + show(t) + ", Document " + show(d);
  if (t.ok != m.ok) return "tovra " + show(t) + ", strict_json " + show(m);
  if (t.ok) {
    // "-0" is a float in one and the integer 0 in the other; they compare equal.
    if (tv != mv) return "values differ: " + tv.dump() + " and " + mv.dump();
    return "";
  }
  if (t.message == m.message) return "";
  // A difference must come from the places set apart, and only from them.
  const bool utf8 = json_core::is_utf8(text);
  if (!utf8 && m.message == "stream did not contain valid UTF-8") return "";
  const Outcome plain = core_read(text, json_core::Rules{});
  const Outcome decision = core_read(text, kDecisionRules);
  if (utf8 && plain.message == t.message && decision.message == m.message && plain.message != decision.message)
    return "";
  return "tovra \"" + t.message + "\", strict_json \"" + m.message + "\"";
}

}  // namespace json_core_test
