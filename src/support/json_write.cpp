/*
 * Turns a value tree into JSON text by appending to one string. The dump functions pick an indent
 * and a set of extra escapes and hand the tree to the recursive write(), which brackets objects
 * itself, sends arrays through write_elements and leaves the rest to write_scalar. write_array
 * enters at write_elements directly and builds each element just before it is written, so both
 * routes share one layout. An indent of 0 means compact text throughout.
 */
#include "support/json_write.h"

#include <charconv>
#include <cmath>

#include "support/text.h"

namespace tovra::json {

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches -0.0, which v < 0 would miss; from here on only the magnitude is
  // formatted.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "e+16" is read from
  // "16", "e-07" from "-07".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  // The value is 0.d1d2d3... * 10^kk.
  const int length = int(digits.size());
  // kk counts the digits before the decimal point: 123.45 has digits 12345 and exponent 2, so kk
  // is 3.
  const int kk = exp10 + 1;
  // A whole number is padded with zeros up to the point: 1e15 has one digit and kk 16, so 15 zeros
  // follow. 1e16 has kk 17 and takes the exponent form.
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(kk - length, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4, which puts four zeros before its digit; 0.000001 has kk -5 and becomes
    // 1e-6.
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_string(std::string& out, std::string_view s, Controls controls) {
  static const char kHex[] = "0123456789abcdef";
  // Declared outside the loop because s may become a view of it and must stay valid to the end.
  const std::string lossy = text::is_utf8(s) ? std::string() : text::utf8_lossy(s);
  if (!lossy.empty()) s = lossy;
  const bool all = controls == Controls::all;
  const bool lines = controls == Controls::lines;
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get taken for control
    // characters below.
    const unsigned char c = s[i];
    // U+0085 is C2 85, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the text
    // is UTF-8 by now, so these lead bytes start whole characters.
    if (lines && (c == 0xC2 || c == 0xE2)) {
      const std::string_view rest = s.substr(i);
      const char* escape = rest.starts_with("\xC2\x85")       ? "\\u0085"
                           : rest.starts_with("\xE2\x80\xA8") ? "\\u2028"
                           : rest.starts_with("\xE2\x80\xA9") ? "\\u2029"
                                                              : nullptr;
      if (escape) {
        out.append(s.substr(run, i - run));
        // Stops on the character's last byte, since the loop's own ++i moves past it.
        i += c == 0xC2 ? 1 : 2;
        run = i + 1;
        out += escape;
      }
      continue;
    }
    // U+0080..U+009F are the UTF-8 pairs C2 80..C2 9F.
    if (all && (c == 0x7F || (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] <= 0x9F))) {
      const unsigned char code = c == 0x7F ? c : s[i + 1];
      out.append(s.substr(run, i - run));
      if (c == 0xC2) ++i;
      run = i + 1;
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
      continue;
    }
    // Bytes of multi-byte characters pass here too and are copied later with the pending run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

void write_scalar(std::string& out, const Value& v, Controls controls) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case so that integers above the int64 maximum keep their value.
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? format_f64(d) : "null";
      break;
    }
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>(), controls); break;
    default: out += "null"; break;  // binary and discarded values have no JSON form
  }
}

void newline(std::string& out, int indent, int level) {
  if (indent == 0) return;
  out += '\n';
  out.append(std::size_t(level) * indent, ' ');
}

// The brackets, commas and line breaks of an array at `level`, with
// `write_element(i)` writing element i in its place.
template <class WriteElement>
void write_elements(std::string& out, std::size_t count, int indent, int level, const WriteElement& write_element) {
  // Returning early keeps the brackets together; the indented layout would otherwise break the
  // line between them.
  if (count == 0) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    newline(out, indent, level + 1);
    write_element(i);
  }
  newline(out, indent, level);
  out += ']';
}

constexpr int kIndent = 2;

// `level` is the depth of v itself: its children are indented one deeper, and its closing bracket
// returns to `level`. Recursion goes as deep as the tree.
void write(std::string& out, const Value& v, int indent, int level, Controls controls = Controls::c0) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(out, indent, level + 1);
      write_string(out, it.key(), controls);
      out += indent > 0 ? ": " : ":";
      write(out, it.value(), indent, level + 1, controls);
    }
    newline(out, indent, level);
    out += '}';
  } else if (v.is_array()) {
    write_elements(out, v.size(), indent, level,
                   [&](std::size_t i) { write(out, v[i], indent, level + 1, controls); });
  } else {
    write_scalar(out, v, controls);
  }
}

}  // namespace

void dump_to(std::string& out, const Value& v) { write(out, v, 0, 0); }

std::string dump(const Value& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

std::string dump_line(const Value& v) {
  std::string out;
  write(out, v, 0, 0, Controls::lines);
  return out;
}

std::string dump_pretty(const Value& v, Controls controls) {
  std::string out;
  write(out, v, kIndent, 0, controls);
  return out;
}

void write_array(std::string& out, std::size_t count, const std::function<Value(std::size_t)>& element,
                 Layout layout) {
  const int indent = layout.indented ? kIndent : 0;
  // Elements start at level 1, inside the outer array at level 0. If element(i) throws, `out`
  // keeps the text appended so far.
  write_elements(out, count, indent, 0, [&](std::size_t i) { write(out, element(i), indent, 1, layout.controls); });
}

}  // namespace tovra::json
