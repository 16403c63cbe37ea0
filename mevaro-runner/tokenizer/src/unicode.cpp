/*
 * Decodes UTF-8 and classifies code points for the tokenizer stages. The numeric, word and
 * punctuation tests answer ASCII by range and ask utf8proc for the general category beyond it,
 * while whitespace is a fixed list. The only state is the byte table, built on first use and
 * read-only afterwards.
 */
#include "unicode.h"

#include <array>
#include <utf8proc.h>

namespace mevaro_tokenizer::detail {

// The lead byte alone decides the length and continuation bytes are not checked, hence the need
// for valid input.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // A sequence cut short by the end of `s` is never read past it.
  const std::size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (need > s.size() - i) {
    len = s.size() - i;
    return 0xFFFD;
  }
  if (b0 < 0xE0) {
    len = 2;
    return ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if (b0 < 0xF0) {
    len = 3;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = U+20AC.
    return ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  len = 4;
  return ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

// `i` must not be 0, or the subtraction wraps around. In "aé", `i` = 3 steps from byte 2 back to
// 1.
std::size_t prev_char_start(std::string_view s, std::size_t i) noexcept {
  std::size_t c = i - 1;
  while (c > 0 && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) --c;
  return c;
}

bool is_whitespace(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

static utf8proc_category_t category(char32_t c) noexcept {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80)
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  // The joiners are format characters and these enclosed letters are symbols by category, so the
  // category test below would miss them.
  if (c == 0x200C || c == 0x200D || (c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
      (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189))
    return true;
  auto k = category(c);
  // Relies on utf8proc's enum order: LU to ME spans the letter categories followed by the mark
  // categories.
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_ME) || k == UTF8PROC_CATEGORY_ND ||
         k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_PC;
}

bool is_punctuation(char32_t c) noexcept {
  // These ranges also take in ASCII symbols such as `$` and `+`, which the category test would not
  // count as punctuation.
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

namespace {
// Bytes marked direct keep their own code point; the rest take 256 upwards in byte order, so no
// two bytes share a character. Bytes 0 to 0x20 come first, which puts the space at 256 + 32 =
// U+0120.
std::array<std::string, 256> make_byte_table() {
  std::array<std::string, 256> t;
  std::array<bool, 256> direct{};
  for (int b = '!'; b <= '~'; ++b) direct[b] = true;
  for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
  for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    char32_t cp = direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
    append_utf8(t[b], cp);
  }
  return t;
}
}  // namespace

const std::string& byte_char(std::uint8_t b) noexcept {
  static const std::array<std::string, 256> table = make_byte_table();
  return table[b];
}

}  // namespace mevaro_tokenizer::detail
