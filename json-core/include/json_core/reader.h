// The strict JSON reading core: one grammar for every reader of outside
// JSON in the tree, which hands what it reads to a handler as it goes, so a
// reader builds its own value type once, without an intermediate tree.
//
// It refuses what the app's peers refuse: a leading byte order mark (as
// "expected value"), nesting deeper than kMaxDepth, invalid UTF-8 inside
// strings, anything but space, tab, CR and LF after the value. A fault is
// reported as its kind and a byte offset; message() gives the serde-style
// text ("trailing characters at line 1 column 5"), which never quotes the
// input: it may hold a secret.
//
// Numbers: an integer that fits 64 bits stays an integer (unsigned when not
// negative); a fraction, an exponent, "-0" and wider integers are doubles.
//
// The core does not throw for faults of the text; an exception from the
// handler (e.g. std::bad_alloc) passes through read().
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json_core/keyed_hash.h"

namespace json_core {

// Arrays and objects nest at most this deep; one more level fails with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

enum class Fault : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  ControlCharacterWhileParsingString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  InvalidUnicodeCodePoint,
  RecursionLimitExceeded,
};

// "EOF while parsing a value", "trailing comma", ...
std::string_view describe(Fault fault) noexcept;

// " at line L column C".
std::string position_suffix(std::uint64_t line, std::uint64_t column);
// The same for byte `index` of `text`: lines counted from 1, the column is
// the number of bytes between the start of the line and `index`.
std::string position_suffix(std::string_view text, std::size_t index);

struct Failure {
  Fault fault;
  std::size_t index;  // the byte offset the message points at
  // "<kind> at line L column C", counted in `text`, the text that was read.
  std::string message(std::string_view text) const;
};

// A place in the text being read. The line is tracked while reading, so a
// handler that wants line and column gets them without a scan.
struct Mark {
  std::size_t index = 0;       // byte offset
  std::uint64_t line = 1;      // from 1
  std::size_t line_start = 0;  // byte offset where that line begins
  std::uint64_t column() const { return index - line_start; }
};

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  bool integral = true;  // written without fraction or exponent
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

namespace detail {
// from_chars refused the lexeme as out of range: reads it again to tell an
// underflow (zero or a subnormal, accepted) from an overflow (false).
bool read_double_out_of_range(const char* first, const char* last, double& out);
}  // namespace detail

// Where the readers that came before this core reported a few faults
// differently; each reader keeps its wording through these switches.
struct Rules {
  // A \u escape is read digit by digit and fails at the first bad digit.
  // Otherwise four bytes are taken at once: fewer than four left is the end
  // of the string, a bad one among them fails after the fourth.
  bool hex_digit_by_digit = false;
  // After a leading surrogate, a missing "\u" fails before anything is read,
  // at the end of the text too. Otherwise the two bytes are read one by one.
  bool pair_checked_ahead = false;
  // The end of the text right after a member's comma fails as the end of an
  // object; otherwise as the end of a value.
  bool eof_after_comma_ends_object = false;
};

// A Handler has these members (all may be inline; the core is a template so
// that a reader's building code is compiled into the grammar):
//
//   void null_value(const Mark& start, const Mark& end);
//   void boolean(bool b, const Mark& start, const Mark& end);
//   void number(const Number& n, const Mark& start, const Mark& end);
//   void string(std::string_view s, const Mark& start, const Mark& end);
//   void begin_array(const Mark& start);
//   void end_array(const Mark& end);
//   void begin_object(const Mark& start);
//   void key(std::string_view k, const Mark& key_end, std::size_t colon);
//   void end_object(const Mark& end);
//
// A value's start is its first byte, its end just past its last. `key_end`
// is just after the key's closing quote, `colon` the offset of the ':'
// (after the white space behind the key). Views passed to string() and
// key() live only for the call. The value of a member follows its key();
// a key given twice in one object is passed each time (see KeyIndex).

template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler, Rules rules = {})
      : p_(text.data()), n_(text.size()), h_(handler), rules_(rules) {}

  // Reads the whole text: one value, white space around it.
  std::optional<Failure> run() {
    try {
      skip_ws();
      value(0);
      skip_ws();
      if (pos_ < n_) fail_peek(Fault::TrailingCharacters);
      return std::nullopt;
    } catch (const Failure& f) {
      return f;
    }
  }

 private:
  // At the last byte consumed.
  [[noreturn]] void fail(Fault f) { throw Failure{f, pos_}; }
  // At the byte about to be read.
  [[noreturn]] void fail_peek(Fault f) { throw Failure{f, pos_ < n_ ? pos_ + 1 : n_}; }

  Mark mark() const { return Mark{pos_, line_, line_start_}; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (pos_ < n_) {
      const char c = p_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else {
        break;
      }
    }
  }

  // Recursion is bounded by kMaxDepth, so hostile input cannot exhaust the
  // stack.
  void value(int depth) {
    if (pos_ >= n_) fail_peek(Fault::EofWhileParsingValue);
    const Mark start = mark();
    switch (p_[pos_]) {
      case 'n':
        ident("null");
        h_.null_value(start, mark());
        return;
      case 't':
        ident("true");
        h_.boolean(true, start, mark());
        return;
      case 'f':
        ident("false");
        h_.boolean(false, start, mark());
        return;
      case '"': {
        ++pos_;
        const std::string_view s = string();
        h_.string(s, start, mark());
        return;
      }
      case '[':
        if (depth >= kMaxDepth) fail_peek(Fault::RecursionLimitExceeded);
        ++pos_;
        array(start, depth + 1);
        return;
      case '{':
        if (depth >= kMaxDepth) fail_peek(Fault::RecursionLimitExceeded);
        ++pos_;
        object(start, depth + 1);
        return;
      default:
        if (p_[pos_] == '-' || is_digit(p_[pos_])) {
          const Number n = number();
          h_.number(n, start, mark());
          return;
        }
        fail_peek(Fault::ExpectedValue);
    }
  }

  // The first letter is known to match.
  void ident(const char* word) {
    ++pos_;
    for (const char* w = word + 1; *w; ++w) {
      if (pos_ >= n_) fail(Fault::EofWhileParsingValue);
      if (p_[pos_++] != *w) fail(Fault::ExpectedIdent);
    }
  }

  // Before an element or a member: false when the closing bracket comes
  // (and is consumed), true when an item follows (its comma consumed,
  // unless it is the first).
  bool next_item(bool first, char close, Fault eof, Fault comma_or_end, Fault eof_after_comma) {
    skip_ws();
    if (pos_ >= n_) fail_peek(eof);
    if (p_[pos_] == close) {
      ++pos_;
      return false;
    }
    if (!first) {
      if (p_[pos_] != ',') fail_peek(comma_or_end);
      ++pos_;
      skip_ws();
      if (pos_ >= n_) fail_peek(eof_after_comma);
      if (p_[pos_] == close) fail_peek(Fault::TrailingComma);
    }
    return true;
  }

  void array(const Mark& start, int depth) {
    h_.begin_array(start);
    for (bool first = true;
         next_item(first, ']', Fault::EofWhileParsingList, Fault::ExpectedListCommaOrEnd, Fault::EofWhileParsingValue);
         first = false)
      value(depth);
    h_.end_array(mark());
  }

  void object(const Mark& start, int depth) {
    h_.begin_object(start);
    const Fault eof_after_comma =
        rules_.eof_after_comma_ends_object ? Fault::EofWhileParsingObject : Fault::EofWhileParsingValue;
    for (bool first = true;
         next_item(first, '}', Fault::EofWhileParsingObject, Fault::ExpectedObjectCommaOrEnd, eof_after_comma);
         first = false) {
      if (p_[pos_] != '"') fail_peek(Fault::KeyMustBeAString);
      ++pos_;
      const std::string_view k = string();
      const Mark key_end = mark();
      skip_ws();
      const std::size_t colon = pos_;
      if (pos_ >= n_) fail_peek(Fault::EofWhileParsingObject);
      if (p_[pos_] != ':') fail_peek(Fault::ExpectedColon);
      ++pos_;
      h_.key(k, key_end, colon);
      skip_ws();
      value(depth);
    }
    h_.end_object(mark());
  }

  Number number() {
    const std::size_t begin = pos_;
    const bool negative = p_[pos_] == '-';
    if (negative) {
      ++pos_;
      if (pos_ >= n_) fail(Fault::EofWhileParsingValue);
    }
    Number out;
    std::uint64_t significand = 0;
    bool wide = false;  // beyond 64 bits: read as a double
    const char first = p_[pos_++];
    if (first == '0') {
      if (pos_ < n_ && is_digit(p_[pos_])) fail_peek(Fault::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = std::uint64_t(first - '0');
      while (pos_ < n_ && is_digit(p_[pos_])) {
        const unsigned digit = unsigned(p_[pos_] - '0');
        if (!wide && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) wide = true;
        if (!wide) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      fail(Fault::InvalidNumber);
    }
    if (pos_ < n_ && p_[pos_] == '.') {
      out.integral = false;
      ++pos_;
      if (pos_ >= n_) fail_peek(Fault::EofWhileParsingValue);
      if (!is_digit(p_[pos_])) fail_peek(Fault::InvalidNumber);
      while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      out.integral = false;
      ++pos_;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      if (pos_ >= n_) fail(Fault::EofWhileParsingValue);
      if (!is_digit(p_[pos_++])) fail(Fault::InvalidNumber);
      while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    if (out.integral && !wide) {
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.unsigned_value = significand;
        return out;
      }
      out.kind = Number::Kind::Float;
      if (significand == 0) {
        out.float_value = -0.0;  // "-0" has no integer form
      } else if (significand <= (std::uint64_t(1) << 63)) {
        out.kind = Number::Kind::Signed;
        out.signed_value = std::int64_t(0 - significand);
      } else {
        out.float_value = -double(significand);
      }
      return out;
    }
    out.kind = Number::Kind::Float;
    if (!read_double(p_ + begin, p_ + pos_, out.float_value)) fail(Fault::NumberOutOfRange);
    return out;
  }

  // The lexeme is known to be a valid JSON number. False when it overflows;
  // underflow reads as zero or a subnormal.
  static bool read_double(const char* first, const char* last, double& out) {
    const auto r = std::from_chars(first, last, out);
    if (r.ec == std::errc()) return true;
    return detail::read_double_out_of_range(first, last, out);
  }

  // For the 8 bytes of `w` (little-endian), a mask whose lowest set bit is
  // the top bit of the first quote, backslash or control character; zero if
  // there is none. (Bits above the first may be wrong, never the first.)
  static std::uint64_t care_mask(std::uint64_t w) {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t zero_quote = (quote - ones) & ~quote;
    const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
    const std::uint64_t control = (w - ones * 0x20) & ~w;
    return (zero_quote | zero_backslash | control) & highs;
  }
  static bool needs_care(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

  // The rest of a string whose opening quote is consumed. Without escapes
  // the result is a view of the text, otherwise of scratch_.
  std::string_view string() {
    const std::size_t raw_start = pos_;
    std::size_t run = pos_;
    bool escaped = false;
    std::uint64_t high = 0;
    for (;;) {
      // Eight bytes at a time up to the next byte that needs care.
      for (;;) {
        if (n_ - pos_ < 8) {
          while (pos_ < n_ && !needs_care(static_cast<unsigned char>(p_[pos_])))
            high |= static_cast<unsigned char>(p_[pos_++]);
          break;
        }
        std::uint64_t w;
        std::memcpy(&w, p_ + pos_, 8);
        if (const std::uint64_t m = care_mask(w)) {
          const unsigned before = unsigned(__builtin_ctzll(m)) / 8;
          if (before > 0) high |= w & (~std::uint64_t(0) >> (64 - 8 * before));
          pos_ += before;
          break;
        }
        high |= w;
        pos_ += 8;
      }
      if (pos_ >= n_) fail(Fault::EofWhileParsingString);
      const char c = p_[pos_];
      if (c == '"') {
        std::string_view out;
        if (escaped) {
          scratch_.append(p_ + run, pos_ - run);
          out = scratch_;
        } else {
          out = std::string_view(p_ + raw_start, pos_ - raw_start);
        }
        ++pos_;
        // Escapes are ASCII, so checking the raw bytes checks the text.
        if ((high & 0x8080808080808080ull) && !is_utf8(std::string_view(p_ + raw_start, pos_ - 1 - raw_start)))
          fail(Fault::InvalidUnicodeCodePoint);
        return out;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(p_ + run, pos_ - run);
        ++pos_;
        escape();
        run = pos_;
        continue;
      }
      ++pos_;
      fail(Fault::ControlCharacterWhileParsingString);
    }
  }

  void escape() {
    if (pos_ >= n_) fail(Fault::EofWhileParsingString);
    switch (p_[pos_++]) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': unicode_escape(); break;
      default: fail(Fault::InvalidEscape);
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::uint32_t hex4() {
    std::uint32_t n = 0;
    if (rules_.hex_digit_by_digit) {
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= n_) fail(Fault::EofWhileParsingString);
        const int d = hex_value(p_[pos_++]);
        if (d < 0) fail(Fault::InvalidEscape);
        n = n * 16 + std::uint32_t(d);
      }
      return n;
    }
    if (n_ - pos_ < 4) {
      pos_ = n_;
      fail(Fault::EofWhileParsingString);
    }
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(p_[pos_ + i]);
      ok = ok && d >= 0;
      n = n * 16 + std::uint32_t(d & 0xF);
    }
    pos_ += 4;
    if (!ok) fail(Fault::InvalidEscape);
    return n;
  }

  void unicode_escape() {
    const std::uint32_t n1 = hex4();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail(Fault::LoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(n1);
      return;
    }
    if (rules_.pair_checked_ahead) {
      if (n_ - pos_ < 2 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') fail(Fault::UnexpectedEndOfHexEscape);
      pos_ += 2;
    } else {
      for (const char expected : {'\\', 'u'}) {
        if (pos_ >= n_) fail(Fault::EofWhileParsingString);
        if (p_[pos_++] != expected) fail(Fault::UnexpectedEndOfHexEscape);
      }
    }
    const std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(Fault::LoneLeadingSurrogateInHexEscape);
    append_utf8((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void append_utf8(std::uint32_t c) {
    if (c < 0x80) {
      scratch_ += char(c);
    } else if (c < 0x800) {
      const char b[2] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      scratch_.append(b, 2);
    } else if (c < 0x10000) {
      const char b[3] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      scratch_.append(b, 3);
    } else {
      const char b[4] = {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                         char(0x80 | (c & 0x3F))};
      scratch_.append(b, 4);
    }
  }

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::size_t line_start_ = 0;
  Handler& h_;
  Rules rules_;
  std::string scratch_;
};

// Reads `text` into `handler` with `rules`; returns the first fault.
template <class Handler>
std::optional<Failure> read(std::string_view text, Handler& handler, Rules rules = {}) {
  return Reader<Handler>(text, handler, rules).run();
}

// The places of the keys of one object as they are read, to find a key given
// before. Looks through a few keys, and hashes them once the object grows,
// so that a huge object cannot make reading quadratic: with keyed_hash, so
// that neither can keys crafted to share a hash. `key_at(i)` gives the
// key at place i; places are 0, 1, ... in the order they were added.
class KeyIndex {
 public:
  template <class KeyAt>
  std::optional<std::size_t> find(std::string_view key, std::size_t count, const KeyAt& key_at) {
    if (count <= kLinear) {
      for (std::size_t i = 0; i < count; ++i)
        if (key_at(i) == key) return i;
      return std::nullopt;
    }
    if (!hashed_) {
      hashed_ = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
      for (std::size_t i = 0; i < count; ++i) hashed_->emplace(hash(key_at(i)), i);
    }
    const auto [lo, hi] = hashed_->equal_range(hash(key));
    for (auto it = lo; it != hi; ++it)
      if (key_at(it->second) == key) return it->second;
    return std::nullopt;
  }
  // Records the key just added at place `place`.
  void added(std::string_view key, std::size_t place) {
    if (hashed_) hashed_->emplace(hash(key), place);
  }

 private:
  static constexpr std::size_t kLinear = 16;
  static std::size_t hash(std::string_view s) { return keyed_hash(s); }
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> hashed_;
};

}  // namespace json_core
