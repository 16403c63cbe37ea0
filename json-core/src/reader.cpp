/*
 * Builds error messages from a fault code and a byte index, checks text for valid UTF-8, and
 * converts number text to double independently of the process locale. A failure keeps just the
 * index; line and column are found by rescanning the text when the message is built. The UTF-8
 * check and the number conversion stand apart from that path.
 */
#include "json_core/reader.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <locale.h>

namespace json_core {

std::string_view describe(Fault fault) noexcept {
  switch (fault) {
    case Fault::EofWhileParsingValue: return "EOF while parsing a value";
    case Fault::EofWhileParsingList: return "EOF while parsing a list";
    case Fault::EofWhileParsingObject: return "EOF while parsing an object";
    case Fault::EofWhileParsingString: return "EOF while parsing a string";
    case Fault::ExpectedValue: return "expected value";
    case Fault::ExpectedIdent: return "expected ident";
    case Fault::ExpectedColon: return "expected `:`";
    case Fault::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Fault::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Fault::KeyMustBeAString: return "key must be a string";
    case Fault::TrailingComma: return "trailing comma";
    case Fault::TrailingCharacters: return "trailing characters";
    case Fault::InvalidNumber: return "invalid number";
    case Fault::NumberOutOfRange: return "number out of range";
    case Fault::InvalidEscape: return "invalid escape";
    case Fault::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Fault::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Fault::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Fault::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // With no default label above, compilers can warn when a new enumerator lacks a case; a value
  // outside the enumeration ends here.
  return "invalid JSON";
}

std::string position_suffix(std::uint64_t line, std::uint64_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string position_suffix(std::string_view text, std::size_t index) {
  // An index past the end is reported as the end of the text.
  index = std::min(index, text.size());
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return position_suffix(line, index - line_start);
}

std::string Failure::message(std::string_view text) const {
  return std::string(describe(fault)) + position_suffix(text, index);
}

bool is_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit marks a non-ASCII byte. The block then falls through to the code below,
      // which advances by one character before trying eight bytes again.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t c;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them may lead.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end on a cut-off sequence.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the last code point. E0 80 80 decodes to
    // 0, below the three-byte minimum 0x800; ED A0 80 decodes to 0xD800.
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace detail {

bool read_double_out_of_range(const char* first, const char* last, double& out) {
  // strtod follows LC_NUMERIC; JSON always uses '.', so read in the C locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // strtod_l needs a terminating NUL, which a pointer range does not promise, hence the copy.
  const std::string lexeme(first, last);
  out = strtod_l(lexeme.c_str(), nullptr, c_locale);
  // Only overflow counts as failure: "1e999" returns false, while "1e-999" underflows to 0 and
  // returns true.
  return !std::isinf(out);
}

}  // namespace detail

}  // namespace json_core
