// Text writers that produce, byte for byte, what Python's json module and
// repr() produce for the same value, plus the quoted form used in messages.
//
// All functions are pure, keep no state and are safe to call from any thread.
// They never fail: every JSON value has a text. They are noexcept; running
// out of memory ends the process. Nesting depth is limited only by memory
// (the writers do not recurse). Input strings must be valid UTF-8 (as every
// string held by nlohmann::ordered_json is after parsing); an invalid byte is
// written as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mevaro_decision::pyjson {

using Value = nlohmann::ordered_json;

// The options of one JSON write.
struct WriteOptions {
  std::string_view item_sep;  // between array elements and between members
  std::string_view key_sep;   // between a member name and its value
  bool ensure_ascii = false;  // escape every character from U+007F upward
  bool sort_keys = false;     // members in byte order of their UTF-8 names
};

// The options of dumps_canonical: ",", ":", no escaping, sorted keys.
inline constexpr WriteOptions kCanonicalOptions{",", ":", false, true};

// Returns the options of dumps(value, ensure_ascii): ", ", ": ", stored order.
constexpr WriteOptions dumps_options(bool ensure_ascii) noexcept {
  return WriteOptions{", ", ": ", ensure_ascii, false};
}

// Appends the JSON text of `value` under `options` to `out`. Floats are
// written as float_repr_upto(16, x); NaN and infinities as NaN, Infinity and
// -Infinity, as Python writes them by default.
void write_value(std::string& out, const Value& value, const WriteOptions& options) noexcept;

// Appends one JSON string literal, quotes included.
void write_str(std::string& out, std::string_view text, bool ensure_ascii) noexcept;

// Returns json.dumps(value, separators=(",", ":"), sort_keys=True,
// ensure_ascii=False).
std::string dumps_canonical(const Value& value) noexcept;

// Returns json.dumps(value, ensure_ascii=ensure_ascii).
std::string dumps(const Value& value, bool ensure_ascii) noexcept;

// Returns the text of x: shortest round-trip digits, fixed notation when the
// decimal point position p = exponent + 1 satisfies -4 < p <= limit, else
// exponent notation ("1e+16", "1.5e-07"). With limit 16 this is Python's
// repr(float).
std::string float_repr_upto(std::int32_t limit, double x) noexcept;

// Appends Python's repr() of the Python object equivalent to `value`
// (None/True/False, lists, dicts in stored order, str repr).
void write_repr(std::string& out, const Value& value) noexcept;

// Appends Python's repr() of a str holding `text`.
void write_repr_str(std::string& out, std::string_view text) noexcept;

// Returns write_repr of `value` as a new text.
std::string repr(const Value& value) noexcept;

// Whether Python's str.isprintable() holds for the code point under the
// Unicode 15.0 character database.
bool is_printable(char32_t c) noexcept;

// Appends the quoted form of `text` used in messages: between double quotes;
// \\ and \" escaped; \t \r \n \0; every other non-printable or
// grapheme-extending character as \u{hex}; everything else as it is.
void write_quoted(std::string& out, std::string_view text) noexcept;

// Returns the quoted form of `text`. Call it qualified, pyjson::quoted(s):
// unqualified, a std::string argument also finds std::quoted.
std::string quoted(std::string_view text) noexcept;

// Returns the texts in quoted form, between square brackets, separated by
// ", ": ["a", "b"]. An empty list gives [].
std::string quoted_list(const std::vector<std::string>& texts) noexcept;

}  // namespace mevaro_decision::pyjson
