// Unicode text helpers shared by every layer: white space trimming as the
// rest of the system defines "blank", ASCII-only case folding, UTF-8
// validation with stable error texts, and control characters made visible
// for a terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::text {

// True for the 25 code points with the Unicode White_Space property:
// U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F,
// 3000.
bool is_white_space(char32_t c) noexcept;

// `s` without leading / trailing / both White_Space characters. The result
// views `s`. Bytes that do not decode as UTF-8 are never removed.
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
std::string_view trim(std::string_view s) noexcept;

// True when `s` is empty after trim().
bool is_blank(std::string_view s) noexcept;

// Byte-wise equality where only ASCII letters fold case; other bytes must
// match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// `s` with ASCII letters lowered; other bytes unchanged.
std::string to_ascii_lowercase(std::string_view s);

// `s` with every character replaced by its Unicode simple lowercase mapping
// ("GPT-Ä" gives "gpt-ä"). Bytes that are not UTF-8 are kept unchanged.
std::string to_lowercase(std::string_view s);

// Where a byte string stops being UTF-8. error_len is the length of the
// invalid sequence (1 to 3), or 0 when the input ends inside a character.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// The first UTF-8 error in `s`, or nothing when `s` is valid UTF-8
// (surrogates and code points above U+10FFFF are invalid).
std::optional<Utf8Error> check_utf8(std::string_view s) noexcept;
inline bool is_utf8(std::string_view s) noexcept { return !check_utf8(s); }

// Throws tovra::Error carrying Utf8Error::message() when `s` is not UTF-8.
void require_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD (one per maximal
// invalid sequence, as the usual lossy decoders do).
std::string utf8_lossy(std::string_view s);

// `s` as a terminal may show it without obeying it: every C0 control but
// newline and tab, DEL and every C1 control (U+0080..U+009F) is written as
// a visible escape, "\x" and two lowercase hex digits of its code point
// ("\x1b" for ESC, "\x9b" for U+009B, CSI). Bytes that are not UTF-8 are
// kept, except 0x80..0x9F, which a terminal reading 8-bit controls would
// obey, and which get the same escape. Backslashes stay as they are: the
// escapes defuse, they are not meant to be read back.
std::string escape_controls(std::string_view s);

// Appends the UTF-8 form of `c` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace tovra::text
