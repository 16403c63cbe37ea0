#include "support/json.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <utf8proc.h>

#include "support/json_write.h"
#include "support/text.h"

namespace tovra::json {

struct Document::MemberInfo {
  std::string key;
  std::size_t key_end = 0;  // just after the closing quote
  std::size_t colon = 0;    // after the white space behind the key
  std::size_t start = 0, end = 0;
  std::size_t index = 0;          // position of the key in the parsed object
  std::unique_ptr<Value> shadow;  // value of an occurrence that a later one replaced
};

struct Document::ContainerInfo {
  std::vector<MemberInfo> members;                          // objects, in text order
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // arrays: start, end
};

namespace {

std::string position_suffix(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

double parse_double(const std::string& lexeme) {
  // strtod follows LC_NUMERIC; JSON always uses '.', so parse in the C locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(lexeme.c_str(), nullptr, c_locale);
}

}  // namespace

// Recursive descent over the text. Recursion is bounded by kMaxDepth, so
// hostile input cannot exhaust the stack. Error kinds and positions follow
// the app's peers, so the same input gives the same message everywhere.
class Parser {
 public:
  Parser(std::string_view text, Document* doc) : s_(text), doc_(doc) {}

  Value run(std::size_t& start, std::size_t& end) {
    Value root;
    skip_ws();
    start = pos_;
    value(root, 0);
    end = pos_;
    skip_ws();
    if (pos_ < s_.size()) peek_error("trailing characters");
    return root;
  }

 private:
  [[noreturn]] void error_at(const char* msg, std::size_t index) {
    throw Error(std::string(msg) + position_suffix(s_, index));
  }
  // At the last byte consumed.
  [[noreturn]] void error(const char* msg) { error_at(msg, pos_); }
  // At the byte about to be read.
  [[noreturn]] void peek_error(const char* msg) { error_at(msg, std::min(s_.size(), pos_ + 1)); }

  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void value(Value& out, int depth) {
    if (at_end()) peek_error("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n': ++pos_; ident("ull"); out = nullptr; return;
      case 't': ++pos_; ident("rue"); out = true; return;
      case 'f': ++pos_; ident("alse"); out = false; return;
      case '-': ++pos_; number(out, false); return;
      case '"': {
        ++pos_;
        std::string str;
        string(str);
        out = std::move(str);
        return;
      }
      case '[':
        if (depth >= kMaxDepth) peek_error("recursion limit exceeded");
        ++pos_;
        array(out, depth + 1);
        return;
      case '{':
        if (depth >= kMaxDepth) peek_error("recursion limit exceeded");
        ++pos_;
        object(out, depth + 1);
        return;
      default:
        if (is_digit(s_[pos_])) {
          number(out, true);
          return;
        }
        peek_error("expected value");
    }
  }

  void ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (at_end()) error("EOF while parsing a value");
      if (s_[pos_++] != *p) error("expected ident");
    }
  }

  void number(Value& out, bool positive) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) error("EOF while parsing a value");
    const char first = s_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      if (!at_end() && is_digit(s_[pos_])) peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = std::uint64_t(first - '0');
      while (!at_end() && is_digit(s_[pos_])) {
        const unsigned digit = unsigned(s_[pos_] - '0');
        if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          is_float = true;  // beyond 64 bits: read as a float
        if (!is_float) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      error("invalid number");
    }
    if (!at_end() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) peek_error("EOF while parsing a value");
      if (!is_digit(s_[pos_])) peek_error("invalid number");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end()) error("EOF while parsing a value");
      if (!is_digit(s_[pos_++])) error("invalid number");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!is_float) {
      if (positive) {
        out = significand;
      } else if (significand == 0) {
        out = -0.0;  // "-0" has no integer form
      } else if (significand <= (std::uint64_t(1) << 63)) {
        out = std::int64_t(0 - significand);
      } else {
        out = -double(significand);
      }
      return;
    }
    const double d = parse_double(std::string(s_.substr(start, pos_ - start)));
    if (std::isinf(d)) error("number out of range");
    out = d;
  }

  static bool needs_care(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

  void string(std::string& out) {
    const std::size_t raw_start = pos_;
    std::size_t run = pos_;
    for (;;) {
      while (!at_end() && !needs_care(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (at_end()) error("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        // Escapes are ASCII, so checking the raw bytes checks the text.
        if (!text::is_utf8(s_.substr(raw_start, pos_ - 1 - raw_start))) error("invalid unicode code point");
        return;
      }
      if (c == '\\') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        escape(out);
        run = pos_;
        continue;
      }
      ++pos_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void escape(std::string& out) {
    if (at_end()) error("EOF while parsing a string");
    switch (s_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': unicode_escape(out); break;
      default: error("invalid escape");
    }
  }

  std::uint32_t hex4() {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      n <<= 4;
      if (c >= '0' && c <= '9') n |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') n |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') n |= std::uint32_t(c - 'A' + 10);
      else ok = false;
    }
    pos_ += 4;
    if (!ok) error("invalid escape");
    return n;
  }

  void unicode_escape(std::string& out) {
    const std::uint32_t n1 = hex4();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) error("EOF while parsing a string");
      if (s_[pos_++] != expected) error("unexpected end of hex escape");
    }
    const std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void array(Value& out, int depth) {
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    std::unique_ptr<Document::ContainerInfo> info;
    if (doc_) info = std::make_unique<Document::ContainerInfo>();
    for (bool first = true;; first = false) {
      skip_ws();
      if (at_end()) peek_error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (s_[pos_] != ',') peek_error("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (at_end()) peek_error("EOF while parsing a value");
        if (s_[pos_] == ']') peek_error("trailing comma");
      }
      const std::size_t start = pos_;
      elements.emplace_back();
      value(elements.back(), depth);
      if (info) info->elements.emplace_back(start, pos_);
    }
    if (info) doc_->info_[&elements] = std::move(info);
  }

  void object(Value& out, int depth) {
    out = Value::object();
    // Members are gathered here and moved into the object at the end. The
    // object's own vector holds pairs with a const key, which it copies (not
    // moves) when it grows; a copy would give nested containers new
    // addresses, and the Document keys its records by those addresses.
    std::vector<std::pair<std::string, Value>> members;
    std::unique_ptr<Document::ContainerInfo> info;
    if (doc_) info = std::make_unique<Document::ContainerInfo>();
    // Key lookup for repeated keys; a hash index only once the object grows,
    // so that a huge object cannot make parsing quadratic.
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::size_t> latest;  // per parsed member: its latest MemberInfo
    const auto find = [&](const std::string& key) -> std::optional<std::size_t> {
      if (members.size() <= 16) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) return i;
        return std::nullopt;
      }
      if (index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      auto it = index.find(key);
      if (it == index.end()) return std::nullopt;
      return it->second;
    };
    for (bool first = true;; first = false) {
      skip_ws();
      if (at_end()) peek_error("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (s_[pos_] != ',') peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
      }
      if (at_end()) peek_error("EOF while parsing a value");
      if (s_[pos_] == '}') peek_error("trailing comma");
      if (s_[pos_] != '"') peek_error("key must be a string");
      ++pos_;
      std::string key;
      string(key);
      const std::size_t key_end = pos_;
      skip_ws();
      const std::size_t colon = pos_;
      if (at_end()) peek_error("EOF while parsing an object");
      if (s_[pos_] != ':') peek_error("expected `:`");
      ++pos_;
      skip_ws();
      const std::size_t start = pos_;
      Value child;
      value(child, depth);

      const auto existing = find(key);
      std::size_t slot;
      if (existing) {
        slot = *existing;
        Value old = std::move(members[slot].second);
        members[slot].second = std::move(child);
        if (info) info->members[latest[slot]].shadow = std::make_unique<Value>(std::move(old));
      } else {
        slot = members.size();
        if (!index.empty()) index.emplace(key, slot);
        members.emplace_back(key, std::move(child));
        latest.push_back(0);
      }
      if (info) {
        latest[slot] = info->members.size();
        info->members.push_back({std::move(key), key_end, colon, start, pos_, slot, nullptr});
      }
    }
    auto& object = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    object.reserve(members.size());
    for (auto& [key, child] : members) object.emplace_back(std::move(key), std::move(child));
    if (info) doc_->info_[&out.get_ref<Value::object_t&>()] = std::move(info);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Document* doc_;
};

Value parse(std::string_view text) {
  std::size_t start = 0, end = 0;
  return Parser(text, nullptr).run(start, end);
}

// ---- Document ----

Document::Document(std::string_view text) : text_(text) {
  root_ = Parser(text_, this).run(root_start_, root_end_);
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Ref Document::root() const { return Ref(&root_, this, root_start_, root_end_); }

std::string Document::suffix_at(std::size_t index) const { return position_suffix(text_, index); }

const Document::ContainerInfo* Document::info(const Value& container) const {
  const void* key = nullptr;
  if (container.is_object()) key = container.get_ptr<const Value::object_t*>();
  else if (container.is_array()) key = container.get_ptr<const Value::array_t*>();
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : it->second.get();
}

// ---- Ref ----

const Document::ContainerInfo* Ref::info() const { return doc_ ? doc_->info(*v_) : nullptr; }

std::size_t Ref::size() const { return v_->is_array() || v_->is_object() ? v_->size() : 0; }

Ref Ref::at(std::size_t i) const {
  const Value& element = (*v_)[i];
  if (const auto* inf = info()) return Ref(&element, doc_, inf->elements[i].first, inf->elements[i].second);
  return Ref(element);
}

std::vector<Member> Ref::members() const {
  std::vector<Member> out;
  if (const auto* inf = info()) {
    const auto& parsed = static_cast<const Value::object_t::Container&>(v_->get_ref<const Value::object_t&>());
    out.reserve(inf->members.size());
    for (const auto& m : inf->members) {
      const Value* value = m.shadow ? m.shadow.get() : &parsed[m.index].second;
      out.push_back(Member{m.key, Ref(value, doc_, m.start, m.end), doc_, m.key_end, m.colon});
    }
    return out;
  }
  out.reserve(v_->size());
  for (auto it = v_->begin(); it != v_->end(); ++it) out.push_back(Member{it.key(), Ref(it.value())});
  return out;
}

std::optional<Ref> Ref::find(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  if (const auto* inf = info()) {
    const auto& parsed = static_cast<const Value::object_t::Container&>(v_->get_ref<const Value::object_t&>());
    for (auto it = inf->members.rbegin(); it != inf->members.rend(); ++it)
      if (it->key == key) return Ref(&parsed[it->index].second, doc_, it->start, it->end);
    return std::nullopt;
  }
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  return Ref(*it);
}

void Ref::fail_at(std::string msg, std::size_t index) const {
  if (doc_) msg += doc_->suffix_at(index);
  throw Error(std::move(msg));
}

void Ref::fail(std::string msg) const { fail_at(std::move(msg), end_); }

void Ref::invalid_type(std::string_view expected) const {
  const bool container = v_->is_array() || v_->is_object();
  fail_at("invalid type: " + describe(*v_) + ", expected " + std::string(expected), container ? start_ : end_);
}

void Ref::invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe(*v_) + ", expected " + std::string(expected));
}

void Member::fail_key(std::string msg) const {
  if (doc) msg += doc->suffix_at(colon);
  throw Error(std::move(msg));
}

void Member::fail_key_end(std::string msg) const {
  if (doc) msg += doc->suffix_at(key_end);
  throw Error(std::move(msg));
}

// ---- descriptions ----

namespace {

// A string as Rust's Debug writes it: quotes, backslash escapes for the
// usual controls, \u{..} for other unprintable characters.
std::string debug_string(std::string_view raw) {
  const std::string s = text::utf8_lossy(raw);
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) break;  // cannot happen after utf8_lossy
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: {
        const auto cat = utf8proc_category(c);
        const bool hidden =
            cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
            cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
            cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
            (cat == UTF8PROC_CATEGORY_ZS && c != ' ');
        if (hidden) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out.append(reinterpret_cast<const char*>(p), std::size_t(n));
        }
      }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + debug_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "byte array";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// ---- typed readers ----

namespace {

template <class Int>
Int read_int(const Ref& v, const char* name) {
  const Value& x = v.value();
  if (x.is_number_unsigned() || (x.is_number_integer() && x.get<std::int64_t>() >= 0)) {
    const std::uint64_t u = x.is_number_unsigned() ? x.get<std::uint64_t>() : std::uint64_t(x.get<std::int64_t>());
    if (u > std::uint64_t(std::numeric_limits<Int>::max())) v.invalid_value(name);
    return Int(u);
  }
  if (x.is_number_integer()) {
    const std::int64_t i = x.get<std::int64_t>();
    if (!std::numeric_limits<Int>::is_signed || i < std::int64_t(std::numeric_limits<Int>::min()))
      v.invalid_value(name);
    return Int(i);
  }
  v.invalid_type(name);
}

}  // namespace

std::string read_string(const Ref& v) {
  if (!v->is_string()) v.invalid_type("a string");
  return v->get<std::string>();
}

bool read_bool(const Ref& v) {
  if (!v->is_boolean()) v.invalid_type("a boolean");
  return v->get<bool>();
}

std::uint8_t read_u8(const Ref& v) { return read_int<std::uint8_t>(v, "u8"); }
std::uint16_t read_u16(const Ref& v) { return read_int<std::uint16_t>(v, "u16"); }
std::uint32_t read_u32(const Ref& v) { return read_int<std::uint32_t>(v, "u32"); }
std::uint64_t read_u64(const Ref& v) { return read_int<std::uint64_t>(v, "u64"); }
std::int32_t read_i32(const Ref& v) { return read_int<std::int32_t>(v, "i32"); }
std::int64_t read_i64(const Ref& v) { return read_int<std::int64_t>(v, "i64"); }

double read_f64(const Ref& v) {
  if (!v->is_number()) v.invalid_type("f64");
  return v->get<double>();
}

std::size_t read_variant(const Ref& v, std::span<const std::string_view> names) {
  const auto lookup = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  const auto unknown = [&](std::string_view name) {
    if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
  };
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (auto i = lookup(name)) return *i;
    v.fail(unknown(name));
  }
  if (v->is_object()) {
    const auto members = v.members();
    if (members.empty()) {
      if (v.has_position()) v.fail_at("expected value", v.end());
      v.invalid_value("map with a single key");
    }
    // A parsed value is checked as a whole first, a text as it is read: the
    // same input gives the same message as the app's peers in both cases.
    if (!v.has_position() && members.size() > 1) v.invalid_value("map with a single key");
    const auto& first = members[0];
    const auto index = lookup(first.key);
    if (!index) first.fail_key_end(unknown(first.key));
    if (!first.value->is_null()) first.value.invalid_type("unit");
    if (members.size() > 1) v.fail_at("expected value", first.value.end());
    return *index;
  }
  if (v.has_position()) v.fail_at("expected value", v.start() + 1);
  v.invalid_type("string or map");
}

// ---- RecordReader ----

RecordReader::RecordReader(std::string name, Unknown unknown) : name_(std::move(name)), unknown_(unknown) {}

RecordReader& RecordReader::field(std::string key, Need need, std::function<void(const Ref&)> reader) {
  fields_.push_back(Field{std::move(key), need, std::move(reader)});
  return *this;
}

void RecordReader::read(const Ref& value) const {
  if (value->is_object()) return read_object(value);
  if (value->is_array()) return read_array(value);
  value.invalid_type(expected());
}

void RecordReader::read_object(const Ref& value) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& member : value.members()) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != member.key) ++i;
    if (i == fields_.size()) {
      if (unknown_ == Unknown::Ignore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields_) names.push_back(f.key);
      const std::string field = "unknown field `" + std::string(member.key) + "`";
      member.fail_key(names.empty() ? field + ", there are no fields" : field + ", expected " + one_of(names));
    }
    if (seen[i]) member.fail_key("duplicate field `" + fields_[i].key + "`");
    seen[i] = true;
    fields_[i].reader(member.value);
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!seen[i] && fields_[i].need == Need::Required) value.fail("missing field `" + fields_[i].key + "`");
}

void RecordReader::read_array(const Ref& value) const {
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i < n) {
      fields_[i].reader(value.at(i));
      continue;
    }
    if (fields_[i].need == Need::Default) continue;
    const std::size_t m = fields_.size();
    value.fail("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " + std::to_string(m) +
               (m == 1 ? " element" : " elements"));
  }
  if (n > fields_.size()) {
    if (value.has_position()) value.fail_at("trailing characters", value.at(fields_.size()).start() + 1);
    throw Error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
}

}  // namespace tovra::json
