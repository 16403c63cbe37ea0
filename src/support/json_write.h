// JSON text for the app and the terminal: compact text, the lines read by
// another program and the indented layout, with numbers written the way the
// app's other JSON peers write them (shortest round-trip digits, whole floats
// keep ".0", exponent form only for very large or very small magnitudes).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovra::json {

using Value = nlohmann::ordered_json;

// The shortest text that reads back as `v`: "0.1", "1.0", "-0.0",
// "0.00001", "1000000000000000.0", "1e16", "3.2e-7", "1.5e300". Non-finite
// values give "NaN", "inf" and "-inf" (for messages; dump() writes null).
std::string format_f64(double v);

// Which characters beyond those below U+0020 a string literal writes as \u
// escapes (lowercase hex), each the same JSON value as the raw character.
enum class Controls {
  c0,     // no others
  all,    // DEL and the C1 controls U+0080..U+009F: for a terminal, which
          // would obey them (U+009B is CSI)
  lines,  // U+0085, U+2028 and U+2029: for NDJSON read by another program,
          // whose line reader may split where Python's str.splitlines() does
          // (httpx, Swift's AsyncLineSequence)
};

// Appends `s` as a JSON string literal: only '"', '\\' and the characters
// below U+0020 are escaped (\b \t \n \f \r, else \u00xx in lowercase); "/",
// U+007F and non-ASCII text are written as they are, beyond what `controls`
// adds. Bytes that are not UTF-8 are written as U+FFFD, so the output is
// always valid JSON.
void write_string(std::string& out, std::string_view s, Controls controls = Controls::c0);

// As write_string, or null when `s` holds no value.
inline void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) write_string(out, *s);
  else out += "null";
}

// Compact text: no white space between tokens, members in stored order.
// NaN and infinities are written as null. Never throws except bad_alloc.
std::string dump(const Value& v);
void dump_to(std::string& out, const Value& v);

// As dump, with strings (keys too) written under Controls::lines: the text
// of one NDJSON line or one-object answer for another program, without its
// newline.
std::string dump_line(const Value& v);

// Indented text: every member and element on its own line, two spaces per
// level, "key": value, empty arrays and objects as [] and {}. No trailing
// newline. Strings as write_string writes them with `controls`.
std::string dump_pretty(const Value& v, Controls controls = Controls::c0);

// How text is laid out: compact (dump, and dump_line with Controls::lines)
// or indented (dump_pretty), with strings written under `controls`.
struct Layout {
  bool indented = false;
  Controls controls = Controls::c0;
};

// Appends an array of `count` elements, element i being `element(i)`, made
// only while it is written: a long list is written without a tree of the
// whole beside its text. The text is what the layout's dump writes for the
// whole array.
void write_array(std::string& out, std::size_t count, const std::function<Value(std::size_t)>& element,
                 Layout layout);

// JSON text already written for a line that another program reads: the text
// dump_line writes, without its newline. An answer whose tree would be many
// times its text is written straight from its records into one of these.
struct LineText {
  std::string text;
};

}  // namespace tovra::json
