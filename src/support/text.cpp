/*
 * Walks strings one UTF-8 character at a time through step(), which classifies the bytes at an
 * index as a valid character, an invalid run or a truncated tail. The loops built on it differ in
 * how they treat a failure: trimming stops there, to_lowercase() and escape_controls() handle a
 * single byte, check_utf8() reports the position and utf8_lossy() substitutes. step() returns len
 * 0 on failure, so a loop that carries on must advance by its own amount or it would never end.
 * append_utf8() is the encoding counterpart.
 */
#include "support/text.h"

#include <utf8proc.h>

#include "support/error.h"

namespace tovra::text {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid character at s[i], or the Utf8Error if there is none.
// Follows the "maximal subpart" rule, so error lengths agree with the usual
// decoders.
struct Step {
  std::size_t len = 0;        // > 0: a valid character of this many bytes
  std::size_t error_len = 0;  // when len == 0: invalid bytes (0 = truncated)
  char32_t code = 0;
};

// Requires i < s.size(), since the first byte is read without a check. The second byte's range
// depends on the first, and that is where overlong forms, surrogates and values above U+10FFFF are
// turned away; later bytes need only be continuations.
Step step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char first = b(0);
  if (first < 0x80) return {1, 0, first};
  int width = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 upwards would exceed
  // U+10FFFF, so they fail along with stray continuation bytes.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return {0, 1, 0};
  if (left < 2) return {0, 0, 0};
  const unsigned char second = b(1);
  bool ok_second = false;
  switch (width) {
    case 2: ok_second = is_cont(second); break;
    case 3:
      // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
      // bytes. After 0xED, one above 0x9F would give a surrogate, U+D800 to U+DFFF.
      ok_second = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && is_cont(second));
      break;
    case 4:
      // The same idea for four bytes: F0 90 begins at U+10000, and F4 8F ends at U+10FFFF.
      ok_second = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      break;
  }
  // Only the first byte counts as invalid; the second may begin a character of its own and is
  // looked at again.
  if (!ok_second) return {0, 1, 0};
  // For C3 A4: 0x03 << 6 is 0xC0, and 0x24 added to it gives U+00E4.
  if (width == 2) return {2, 0, char32_t((first & 0x1F) << 6 | (second & 0x3F))};
  if (left < 3) return {0, 0, 0};
  if (!is_cont(b(2))) return {0, 2, 0};
  if (width == 3)
    return {3, 0, char32_t((first & 0x0F) << 12 | (second & 0x3F) << 6 | (b(2) & 0x3F))};
  if (left < 4) return {0, 0, 0};
  if (!is_cont(b(3))) return {0, 3, 0};
  return {4, 0,
          char32_t((first & 0x07) << 18 | (second & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                   (b(3) & 0x3F))};
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.len == 0 || !is_white_space(st.code)) break;
    i += st.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last character: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    // Decoding the prefix that ends at `end` must consume exactly the bytes stepped over. For "a"
    // followed by 0x80, start lands on "a" and len is 1, not 2, so the stray byte stops the
    // trimming.
    const Step st = step(s.substr(0, end), start);
    if (st.len != end - start || !is_white_space(st.code)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string to_ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string to_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.len == 0) {
      out += s[i++];
    } else {
      // The mapping may change the byte length (U+212A, three bytes, becomes "k"), so the reserved
      // size is only a hint.
      append_utf8(out, char32_t(utf8proc_tolower(utf8proc_int32_t(st.code))));
      i += st.len;
    }
  }
  return out;
}

std::string Utf8Error::message() const {
  if (error_len == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(s, i);
    if (st.len == 0) return Utf8Error{i, st.error_len};
    i += st.len;
  }
  return std::nullopt;
}

void require_utf8(std::string_view s) {
  if (auto err = check_utf8(s)) throw Error(err->message());
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.len > 0) {
      out.append(s.substr(i, st.len));
      i += st.len;
    } else {
      out += "\xEF\xBF\xBD";
      // A truncated tail is consumed whole: E2 82 at the end of the input yields one U+FFFD, not
      // two.
      i += st.error_len == 0 ? s.size() - i : st.error_len;
    }
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, unsigned c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) escape(out, b);
      else out += char(b);
      ++i;
      continue;
    }
    const Step st = step(s, i);
    if (st.len == 0) {
      // Not UTF-8: one byte at a time, so a valid character right behind
      // is kept.
      if (b <= 0x9F) escape(out, b);
      else out += char(b);
      ++i;
    } else {
      // ASCII was handled above, so this matches U+0080 to U+009F. The code point is escaped
      // rather than its bytes: C2 9B becomes "\x9b".
      if (st.code <= 0x9F) escape(out, unsigned(st.code));
      else out.append(s.substr(i, st.len));
      i += st.len;
    }
  }
  return out;
}

// Nothing is checked here: a surrogate would be written as three bytes that step() rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace tovra::text
