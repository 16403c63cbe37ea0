#include "mevaro_decision/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>

#include "mevaro_decision/pyjson.h"
#include "unicode_tables.h"

namespace mevaro_decision::strict_json {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t before = i;
    char32_t c = unicode::decode_utf8(s, i);
    // decode_utf8 maps a bad sequence to U+FFFD and one byte; a real
    // U+FFFD takes three.
    if (c == 0xFFFD && i - before != 3) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    Value v;
    if (auto r = value(v, 0); !r.ok()) return std::move(r).error();
    skip_ws();
    if (i_ < s_.size()) return fail_peek("trailing characters");
    return v;
  }

 private:
  // Position of byte index `idx` (>= i_): the line and the bytes before it.
  Position pos_at(std::size_t idx) const {
    std::uint64_t line = line_;
    std::size_t start = line_start_;
    for (std::size_t k = i_; k < idx && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return Position{line, static_cast<std::uint64_t>(idx - start)};
  }
  Position here() const { return pos_at(i_); }

  Error fail(std::string message) const { return at_position(std::move(message), here()); }
  // Errors about the byte not yet consumed point at that byte.
  Error fail_peek(std::string message) const {
    std::size_t idx = i_ < s_.size() ? i_ + 1 : i_;
    return at_position(std::move(message), pos_at(idx));
  }

  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      advance();
    }
  }

  Result<void> ident(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_] != c) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    return {};
  }

  Result<void> value(Value& out, std::size_t depth) {
    skip_ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    out.start = here();
    const char c = s_[i_];
    switch (c) {
      case 'n':
        out.kind = Value::Kind::Null;
        if (auto r = ident("null"); !r.ok()) return r;
        break;
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        if (auto r = ident("true"); !r.ok()) return r;
        break;
      case 'f':
        out.kind = Value::Kind::Bool;
        if (auto r = ident("false"); !r.ok()) return r;
        break;
      case '"':
        out.kind = Value::Kind::String;
        advance();
        if (auto r = string(out.string); !r.ok()) return r;
        break;
      case '[':
        if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
        out.kind = Value::Kind::Array;
        advance();
        if (auto r = array(out, depth + 1); !r.ok()) return r;
        break;
      case '{':
        if (depth + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
        out.kind = Value::Kind::Object;
        advance();
        if (auto r = object(out, depth + 1); !r.ok()) return r;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = number(out); !r.ok()) return r;
          break;
        }
        return fail_peek("expected value");
    }
    out.end = here();
    return {};
  }

  Result<void> array(Value& out, std::size_t depth) {
    skip_ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[i_] == ']') {
      advance();
      return {};
    }
    while (true) {
      out.items.emplace_back();
      if (auto r = value(out.items.back(), depth); !r.ok()) return r;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[i_] == ']') {
        advance();
        return {};
      }
      if (s_[i_] != ',') return fail_peek("expected `,` or `]`");
      advance();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
    }
  }

  Result<void> object(Value& out, std::size_t depth) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') return fail_peek("key must be a string");
      advance();
      Member m;
      if (auto r = string(m.key); !r.ok()) return r;
      m.key_end = here();
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      advance();
      if (auto r = value(m.value, depth); !r.ok()) return r;
      out.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] == '}') {
        advance();
        return {};
      }
      if (s_[i_] != ',') return fail_peek("expected `,` or `}`");
      advance();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return fail_peek("trailing comma");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      int d = hex_digit(s_[i_]);
      advance();
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Reads the rest of a string whose opening quote is consumed.
  Result<void> string(std::string& out) {
    while (true) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return {};
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      advance();
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const char e = s_[i_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi.ok()) return std::move(hi).error();
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            advance();
            advance();
            auto lo = hex4();
            if (!lo.ok()) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  Result<void> number(Value& out) {
    const std::size_t begin = i_;
    bool negative = false;
    bool integral = true;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') {
      negative = true;
      advance();
    }
    if (!digit()) return i_ >= s_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
    if (s_[i_] == '0') {
      advance();
      if (digit()) return fail_peek("invalid number");
    } else {
      while (digit()) advance();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      advance();
      if (!digit()) return i_ >= s_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digit()) return i_ >= s_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) advance();
    }
    const char* first = s_.data() + begin;
    const char* last = s_.data() + i_;
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = Value::Kind::Unsigned;
          out.unsigned_value = u;
          return {};
        }
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if (v == 0) {
            // "-0" reads as the integer 0.
            out.kind = Value::Kind::Unsigned;
            out.unsigned_value = 0;
          } else {
            out.kind = Value::Kind::Signed;
            out.signed_value = v;
          }
          return {};
        }
      }
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as a (signed) zero or a subnormal; only overflow fails.
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail("number out of range");
    } else if (r.ec != std::errc() || r.ptr != last) {
      return fail("invalid number");
    }
    out.kind = Value::Kind::Float;
    out.float_value = d;
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint64_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The serde-style description of what was found.
std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case Value::Kind::Float: return "floating point `" + pyjson::float_repr_upto(17, v.float_value) + "`";
    case Value::Kind::String: return "string " + pyjson::quoted(v.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

// Scalars are reported at their end; containers at their opening bracket,
// before it is consumed.
Position report_position(const Value& v) {
  if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) return v.start;
  return v.end;
}

}  // namespace

double Value::as_double() const noexcept {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: return float_value;
    default: return 0.0;
  }
}

Result<Value> parse(std::string_view text) noexcept {
  try {
    if (!valid_utf8(text)) return Error::invalid("stream did not contain valid UTF-8");
    return Parser(text).document();
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

nlohmann::ordered_json to_json(const Value& v) noexcept {
  using Json = nlohmann::ordered_json;
  switch (v.kind) {
    case Value::Kind::Null: return Json();
    case Value::Kind::Bool: return Json(v.boolean);
    case Value::Kind::Unsigned: return Json(v.unsigned_value);
    case Value::Kind::Signed: return Json(v.signed_value);
    case Value::Kind::Float: return Json(v.float_value);
    case Value::Kind::String: return Json(v.string);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));  // depth is bounded
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      for (const auto& m : v.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return Json();
}

Error at_position(std::string message, Position p) noexcept {
  message += " at line ";
  message += std::to_string(p.line);
  message += " column ";
  message += std::to_string(p.column);
  return Error::invalid(std::move(message));
}

Error invalid_type(const Value& v, std::string_view expected) noexcept {
  std::string msg = "invalid type: " + unexpected(v) + ", expected ";
  msg += expected;
  return at_position(std::move(msg), report_position(v));
}

Error missing_field(std::string_view name, const Value& obj) noexcept {
  std::string msg = "missing field `";
  msg += name;
  msg += '`';
  return at_position(std::move(msg), obj.end);
}

Result<std::uint64_t> read_u64(const Value& v) noexcept {
  if (v.kind == Value::Kind::Unsigned) return v.unsigned_value;
  if (v.kind == Value::Kind::Signed) {
    return at_position("invalid value: " + unexpected(v) + ", expected u64", v.end);
  }
  return invalid_type(v, "u64");
}

Result<std::uint32_t> read_u32(const Value& v) noexcept {
  if (v.kind == Value::Kind::Unsigned && v.unsigned_value <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(v.unsigned_value);
  }
  if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Signed) {
    return at_position("invalid value: " + unexpected(v) + ", expected u32", v.end);
  }
  return invalid_type(v, "u32");
}

Result<std::string> read_string(const Value& v) noexcept {
  if (v.kind == Value::Kind::String) return v.string;
  return invalid_type(v, "a string");
}

Result<double> read_f64(const Value& v) noexcept {
  if (v.is_number()) return v.as_double();
  return invalid_type(v, "f64");
}

Result<void> read_struct(const Value& obj, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept {
  if (!obj.is_object()) return invalid_type(obj, "struct " + std::string(name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : obj.members) {
    std::size_t index = 0;
    bool named = false;
    for (auto f : fields) {
      if (f == m.key) {
        named = true;
        break;
      }
      ++index;
    }
    if (!named) continue;
    if (seen[index]) {
      return at_position("duplicate field `" + m.key + "`", m.key_end);
    }
    seen[index] = true;
    if (auto r = on_field(index, m.value); !r.ok()) return r;
  }
  std::size_t index = 0;
  for (auto f : fields) {
    if (index < required && !seen[index]) return missing_field(f, obj);
    ++index;
  }
  return {};
}

Result<void> read_record(const Value& v, std::string_view name,
                         std::initializer_list<std::string_view> fields, std::size_t required,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field)
    noexcept {
  if (!v.is_array()) return read_struct(v, name, fields, required, on_field);
  const std::size_t n = fields.size();
  for (std::size_t i = 0; i < v.items.size() && i < n; ++i) {
    if (auto r = on_field(i, v.items[i]); !r.ok()) return r;
  }
  if (v.items.size() < n) {
    // Reported where the closing bracket stands.
    Position at = v.end;
    if (at.column > 0) --at.column;
    return at_position("invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                           std::string(name) + " with " + std::to_string(n) + " elements",
                       at);
  }
  if (v.items.size() > n) {
    Position at = v.items[n].start;
    ++at.column;
    return at_position("trailing characters", at);
  }
  return {};
}

Result<std::vector<std::string>> read_string_list(const Value& v) noexcept {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s.ok()) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_u32_list(const Value& v) noexcept {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint32_t> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto id = read_u32(item);
    if (!id.ok()) return std::move(id).error();
    out.push_back(*id);
  }
  return out;
}

Result<bool> read_bool(const Value& v) noexcept {
  if (v.kind == Value::Kind::Bool) return v.boolean;
  return invalid_type(v, "a boolean");
}

namespace {

Result<std::size_t> variant_index(const std::string& found, Position at,
                                  std::initializer_list<std::string_view> variants) {
  std::size_t i = 0;
  for (auto name : variants) {
    if (found == name) return i;
    ++i;
  }
  std::string msg = "unknown variant `" + found + "`, expected ";
  if (variants.size() == 2) {
    msg += "`" + std::string(*variants.begin()) + "` or `" + std::string(*(variants.begin() + 1)) + "`";
  } else {
    msg += "one of ";
    bool first = true;
    for (auto name : variants) {
      if (!first) msg += ", ";
      first = false;
      msg += "`" + std::string(name) + "`";
    }
  }
  return at_position(std::move(msg), at);
}

}  // namespace

Result<std::size_t> read_unit_variant(const Value& v, std::string_view name,
                                      std::initializer_list<std::string_view> variants) noexcept {
  try {
    if (v.kind == Value::Kind::String) return variant_index(v.string, v.end, variants);
    if (v.is_object()) {
      if (v.members.size() != 1) {
        return at_position("invalid value: map, expected map with a single key", v.end);
      }
      const auto& m = v.members.front();
      auto index = variant_index(m.key, m.key_end, variants);
      if (!index.ok()) return index;
      if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
      return index;
    }
    return invalid_type(v, "enum " + std::string(name));
  } catch (const std::bad_alloc&) {
    return Error::invalid("out of memory");
  }
}

}  // namespace mevaro_decision::strict_json
