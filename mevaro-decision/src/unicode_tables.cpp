/*
 * Tests code points against range tables and decodes, checks and writes UTF-8. The is_ functions
 * share one binary search, in_ranges, over tables from unicode_tables.inc, which is included after
 * CodeRange because it needs that type. valid_utf8 is built on decode_utf8 and on how far it moves
 * the position.
 */
#include "mevaro_decision/unicode.h"

#include <algorithm>
#include <iterator>

namespace mevaro_decision::unicode {
namespace {

// One inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

// The table must be sorted with no overlaps, or the binary search misses entries. With ranges
// 30-39 and 41-5A (hex), 3A finds the second range, which starts later, so the result is false.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) noexcept {
  // First range whose end is not below c; c is in the table when that range
  // starts at or before c.
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CodeRange& r, char32_t v) { return r.last < v; });
  return it != std::end(table) && it->first <= c;
}

}  // namespace

bool is_printable(char32_t c) noexcept { return in_ranges(kPrintableRanges, c); }
bool is_quoted_plain(char32_t c) noexcept { return in_ranges(kQuotedPlainRanges, c); }
bool is_new_in_15(char32_t c) noexcept { return in_ranges(kNewIn15Ranges, c); }
bool is_template_name_char(char32_t c) noexcept { return in_ranges(kTemplateNameRanges, c); }
bool is_decimal_digit(char32_t c) noexcept { return in_ranges(kDecimalDigitRanges, c); }

// Needs pos < text.size(). Moves pos by at least one byte, so loops over a text always end; a
// malformed sequence costs one byte and gives U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only start overlong forms, so they are refused with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (text.size() - pos < len) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each byte adds six bits: E2 82 AC goes 2, 82, 20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past 10FFFF and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

bool valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // An invalid sequence gives U+FFFD for one byte; a real U+FFFD has three.
    const std::size_t start = pos;
    if (decode_utf8(text, pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

// Does not check c, so the caller must pass a valid code point. E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace mevaro_decision::unicode
