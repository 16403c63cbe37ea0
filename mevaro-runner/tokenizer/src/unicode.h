// UTF-8 and character-property helpers shared by the tokenizer stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mevaro_decision/unicode.h"

namespace mevaro_tokenizer::detail {

// UTF-8 validity and encoding are the decision library's (one codec for
// both); decode_utf8 below is the tokenizer's own, for text already valid.
using mevaro_decision::unicode::append_utf8;
using mevaro_decision::unicode::valid_utf8;

// Decodes the scalar value starting at s[i] (i < s.size()) and stores its
// byte length in len. A sequence that the end of `s` cuts short gives
// U+FFFD and the bytes left; nothing past the end is read.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// The start of the character that ends just before s[i] (0 < i <= size),
// found by stepping back over continuation bytes, never before 0.
std::size_t prev_char_start(std::string_view s, std::size_t i) noexcept;

// Unicode White_Space.
bool is_whitespace(char32_t c) noexcept;
// Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;
// A character of the regex class \w as the reference's regex engine has it:
// Alphabetic (letters, Nl, the circled and squared letters), marks, Nd,
// Pc and the joiners.
bool is_word_char(char32_t c) noexcept;
// ASCII punctuation or any P* category.
bool is_punctuation(char32_t c) noexcept;

// The GPT-2 byte → printable character table, each entry as UTF-8.
const std::string& byte_char(std::uint8_t b) noexcept;

}  // namespace mevaro_tokenizer::detail
