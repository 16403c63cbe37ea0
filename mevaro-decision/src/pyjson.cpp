/*
 * Writes JSON values as text the way Python's json.dumps or repr would, and quotes strings for
 * messages. The public functions are thin wrappers that append to a caller's string or return a
 * new one. Both value forms share one traversal, walk(), which keeps its own stack, opens
 * containers and hands everything else to write_scalar(). Strings are decoded as UTF-8 along the
 * way, and each of the three string writers has its own escape rules.
 */
#include "mevaro_decision/pyjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "mevaro_decision/unicode.h"

namespace mevaro_decision::pyjson {
namespace {

using Member = Value::object_t::value_type;

// get_ptr gives null for a value of another kind, so the kind must be checked before calling these
// two.
const Value::object_t& object_of(const Value& v) { return *v.get_ptr<const Value::object_t*>(); }
const Value::array_t& array_of(const Value& v) { return *v.get_ptr<const Value::array_t*>(); }

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lowercase digits, highest first, with leading zeros: 0x1F with 4 digits
// gives "001f".
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends the character decoded from text[start, end) as it stands, or
// U+FFFD when the decoder met a stray byte there.
void copy_char(std::string& out, std::string_view text, std::size_t start, std::size_t end,
               char32_t c) {
  // A genuine U+FFFD takes three bytes in UTF-8, so a one-byte span can only be a byte that failed
  // to decode.
  if (c == 0xFFFD && end - start == 1)
    unicode::append_utf8(out, c);
  else
    out.append(text.data() + start, end - start);
}

// ASCII bytes a JSON string literal copies as they are: U+0020 to U+007E
// except the quote and the backslash. U+007F is decided by ensure_ascii.
constexpr bool json_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void write_json_str(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // Runs of plain ASCII are copied in one go; only the byte that ends a run needs a closer look.
    std::size_t run = pos;
    while (run < n && json_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= n) break;
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
          if (b == 0x7F && !ensure_ascii) {
            out.push_back(static_cast<char>(b));
          } else {
            out.append("\\u00");
            append_hex(out, b, 2);
          }
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = unicode::decode_utf8(text, pos);
    if (!ensure_ascii) {
      copy_char(out, text, start, pos, c);
    } else if (c < 0x10000) {
      out.append("\\u");
      append_hex(out, c, 4);
    } else {
      const char32_t v = c - 0x10000;
      out.append("\\u");
      append_hex(out, 0xD800 + (v >> 10), 4);
      out.append("\\u");
      append_hex(out, 0xDC00 + (v & 0x3FF), 4);
    }
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double, either positional or with an
// exponent. `limit` is the largest number of digits before the decimal point that is still written
// positionally.
void write_float(std::string& out, std::int32_t limit, double x) {
  if (std::isnan(x)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.append(x < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // Zero is handled apart because -0.0 < 0 is false, so the sign test further down would lose its
  // minus.
  if (x == 0) {
    out.append(std::signbit(x) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, nearest on ties, in the form d[.ddd]e±XX.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* p = buf;
  // Collects the digits without the point: 123.45 arrives as 1.2345e+02 and leaves digits "12345",
  // n 5 and e 2.
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  if (negative_exp) e = -e;

  if (x < 0) out.push_back('-');
  // The number of digits before the decimal point, zero or negative for small values. With limit
  // 16, 1e15 has point 16 and is written out, while 1e16 has 17 and becomes "1e+16". At the low
  // end 0.0001 has point -3 and stays positional, but 0.00001 has -4 and becomes "1e-05".
  const long point = static_cast<long>(e) + 1;
  if (point > -4 && point <= limit) {
    if (e >= 0) {
      // The point falls inside the digits: "12345" with point 3 gives "123.45".
      if (point < n) {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<std::size_t>(n - point));
      } else {
        out.append(digits, static_cast<std::size_t>(n));
        // Pads whole numbers up to the point: 1200 has digits "12" and point 4, so two zeros and
        // ".0" follow. The ".0" keeps the value readable as a float.
        out.append(static_cast<std::size_t>(point - n), '0');
        out.append(".0");
      }
    } else {
      out.append("0.");
      // For 0.00123, e is -3, so two zeros stand between the point and "123".
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  const int magnitude = e < 0 ? -e : e;
  // The exponent has at least two digits, as in Python.
  if (magnitude < 10) out.push_back('0');
  char exp_buf[8];
  const auto er = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, magnitude);
  out.append(exp_buf, er.ptr);
}

// The buffer is ample: a 64-bit integer takes at most 20 characters, sign included.
template <class Int>
void write_int(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_repr_string(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes are preferred; double quotes are used only if the text has a single quote and no
  // double one. With both present, the single quotes inside are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      if (b == static_cast<unsigned char>(quote) || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\t') {
        out.append("\\t");
      } else if (b == '\n') {
        out.append("\\n");
      } else if (b == '\r') {
        out.append("\\r");
      } else if (b < 0x20 || b == 0x7F) {
        out.append("\\x");
        append_hex(out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = unicode::decode_utf8(text, pos);
    if (unicode::is_printable(c)) {
      copy_char(out, text, start, pos, c);
    } else if (c < 0x100) {
      out.append("\\x");
      append_hex(out, c, 2);
    } else if (c < 0x10000) {
      out.append("\\u");
      append_hex(out, c, 4);
    } else {
      out.append("\\U");
      append_hex(out, c, 8);
    }
  }
  out.push_back(quote);
}

// Chosen at compile time, so one traversal serves both spellings.
enum class Form { Json, Repr };

// Writes a value that is not a non-empty container.
template <Form F>
void write_scalar(std::string& out, const Value& v, const WriteOptions& o) {
  switch (v.type()) {
    case Value::value_t::null:
      out.append(F == Form::Json ? "null" : "None");
      break;
    case Value::value_t::boolean:
      if (*v.get_ptr<const Value::boolean_t*>())
        out.append(F == Form::Json ? "true" : "True");
      else
        out.append(F == Form::Json ? "false" : "False");
      break;
    case Value::value_t::number_integer:
      write_int(out, *v.get_ptr<const Value::number_integer_t*>());
      break;
    case Value::value_t::number_unsigned:
      write_int(out, *v.get_ptr<const Value::number_unsigned_t*>());
      break;
    case Value::value_t::number_float:
      write_float(out, 16, *v.get_ptr<const Value::number_float_t*>());
      break;
    case Value::value_t::string:
      if constexpr (F == Form::Json)
        write_json_str(out, *v.get_ptr<const Value::string_t*>(), o.ensure_ascii);
      else
        write_repr_string(out, *v.get_ptr<const Value::string_t*>());
      break;
    case Value::value_t::array:
      out.append("[]");
      break;
    case Value::value_t::object:
      out.append("{}");
      break;
    default:
      // Binary and discarded values never come from JSON text.
      out.append(F == Form::Json ? "null" : "None");
      break;
  }
}

// Writes the value with an explicit stack instead of recursion, so that a
// deeply nested value cannot exhaust the thread's stack.
template <Form F>
void walk(std::string& out, const Value& root, const WriteOptions& o) {
  struct Frame {
    const Value* container;
    std::size_t next;
    std::size_t size;
    std::size_t order_begin;  // start of this object's sorted members in `order`
  };
  constexpr std::size_t kUnsorted = static_cast<std::size_t>(-1);
  std::vector<Frame> stack;
  std::vector<const Member*> order;

  // Scalars and empty containers are written at once. Only a non-empty container gets a frame, so
  // the loop below always has a first element to write.
  const auto open = [&](const Value& v) {
    if (v.is_array() && !v.empty()) {
      out.push_back('[');
      stack.push_back({&v, 0, v.size(), kUnsorted});
    } else if (v.is_object() && !v.empty()) {
      out.push_back('{');
      std::size_t begin = kUnsorted;
      if (F == Form::Json && o.sort_keys) {
        // All open sorted objects share `order`, each owning a stretch that begins where the outer
        // ones end.
        begin = order.size();
        for (const Member& m : object_of(v)) order.push_back(&m);
        // Keys compare byte by byte, which for UTF-8 is code point order; equal keys would keep
        // their original order.
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      stack.push_back({&v, 0, v.size(), begin});
    } else {
      write_scalar<F>(out, v, o);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_object = top.container->is_object();
    if (top.next == top.size) {
      out.push_back(is_object ? '}' : ']');
      // Inner objects have closed by now, so this object's stretch is the last one and can simply
      // be cut off.
      if (top.order_begin != kUnsorted) order.resize(top.order_begin);
      stack.pop_back();
      continue;
    }
    // The index moves on before open() is called, because a push may reallocate the stack and
    // leave `top` dangling.
    const std::size_t i = top.next++;
    if (i > 0) out.append(o.item_sep);
    if (!is_object) {
      open(array_of(*top.container)[i]);
      continue;
    }
    // Without sorting, members come in insertion order; ordered_json keeps them in a vector, so
    // indexing is cheap.
    const Member& m = top.order_begin != kUnsorted
                          ? *order[top.order_begin + i]
                          : *(object_of(*top.container).begin() + static_cast<std::ptrdiff_t>(i));
    if constexpr (F == Form::Json)
      write_json_str(out, m.first, o.ensure_ascii);
    else
      write_repr_string(out, m.first);
    out.append(o.key_sep);
    open(m.second);  // may push: `top` is not used after this
  }
}

// Only the separators matter here, since the repr form reads neither of the two flags.
constexpr WriteOptions kReprOptions{", ", ": ", false, false};

}  // namespace

void write_value(std::string& out, const Value& value, const WriteOptions& options) noexcept {
  walk<Form::Json>(out, value, options);
}

void write_str(std::string& out, std::string_view text, bool ensure_ascii) noexcept {
  write_json_str(out, text, ensure_ascii);
}

std::string dumps_canonical(const Value& value) noexcept {
  std::string out;
  write_value(out, value, kCanonicalOptions);
  return out;
}

std::string dumps(const Value& value, bool ensure_ascii) noexcept {
  std::string out;
  write_value(out, value, dumps_options(ensure_ascii));
  return out;
}

// Lets the caller choose where exponents start: 123456.0 with limit 5 gives "1.23456e+05", while
// with 16 it gives "123456.0".
std::string float_repr_upto(std::int32_t limit, double x) noexcept {
  std::string out;
  write_float(out, limit, x);
  return out;
}

void write_repr(std::string& out, const Value& value) noexcept { walk<Form::Repr>(out, value, kReprOptions); }

void write_repr_str(std::string& out, std::string_view text) noexcept { write_repr_string(out, text); }

std::string repr(const Value& value) noexcept {
  std::string out;
  write_repr(out, value);
  return out;
}

bool is_printable(char32_t c) noexcept { return unicode::is_printable(c); }

void write_quoted(std::string& out, std::string_view text) noexcept {
  out.push_back('"');
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_utf8(text, pos);
    switch (c) {
      // `continue` leaves the switch and moves on to the next character of the loop, skipping the
      // plain test below.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (unicode::is_quoted_plain(c)) {
      copy_char(out, text, start, pos, c);
    } else {
      out.append("\\u{");
      // Unicode code points need at most six hex digits, so eight bytes suffice.
      char buf[8];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out.append(buf, r.ptr);
      out.push_back('}');
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) noexcept {
  std::string out;
  write_quoted(out, text);
  return out;
}

// An empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& texts) noexcept {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    write_quoted(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace mevaro_decision::pyjson
