// UTF-8 and the code-point classes the writers need, from tables generated
// once from the Unicode 15.0 character database (tools/gen_unicode_tables.sh).
// The tokenizer shares the UTF-8 half.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mevaro_decision::unicode {

// Python's str.isprintable() for one code point.
bool is_printable(char32_t c) noexcept;

// Whether the quoted form shows the character as it is: printable and not
// Grapheme_Extend.
bool is_quoted_plain(char32_t c) noexcept;

// Whether the character was first assigned in Unicode 15.0.
bool is_new_in_15(char32_t c) noexcept;

// Whether the character may appear in a template field name: "_", any
// Alphabetic character, or one of the categories Nd, Nl and No.
bool is_template_name_char(char32_t c) noexcept;

// Whether the character is a decimal digit (category Nd).
bool is_decimal_digit(char32_t c) noexcept;

// Decodes the UTF-8 character at text[pos] (pos < text.size()) and advances
// pos past it. An invalid or truncated sequence (an overlong form, a
// surrogate, a value above U+10FFFF) consumes one byte and gives U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// Appends c as UTF-8 (c <= U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// True when `text` is well-formed UTF-8: decode_utf8 finds no invalid
// sequence in it.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace mevaro_decision::unicode
