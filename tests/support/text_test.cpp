#include <string>

#include <gtest/gtest.h>

#include "common/error_of.h"
#include "support/text.h"

namespace tovra::text {
namespace {

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
  int count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) count += is_white_space(c);
  EXPECT_EQ(count, 25);
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
  for (char32_t c : {0x08, 0x0E, 0x1C, 0x180E, 0x200B, 0xFEFF}) EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);
}

TEST(Text, TrimAndBlank) {
  const struct {
    std::string in, trimmed;
  } cases[] = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},     // NBSP, ideographic space, line separator
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not white space
      {" \xFF ", "\xFF"},                                  // invalid bytes are never trimmed
      {"\xC2 a", "\xC2 a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(" \t\xE2\x80\x83"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(eq_ignore_ascii_case("OpenAI", "openai"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ: ASCII only
  EXPECT_FALSE(eq_ignore_ascii_case("a", "ab"));
  EXPECT_EQ(to_ascii_lowercase("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(Text, UnicodeLowercase) {
  EXPECT_EQ(to_lowercase("GPT-5 \xC3\x89\xCE\xA3"), "gpt-5 \xC3\xA9\xCF\x83");  // É Σ
  EXPECT_EQ(to_lowercase("\xE2\x84\xAA"), "k");                             // Kelvin sign
  EXPECT_EQ(to_lowercase("a\xFF" "B"), "a\xFF" "b");                         // bytes that are not UTF-8 stay
}

TEST(Text, Utf8ErrorsNameLengthAndIndex) {
  const struct {
    std::string in, message;
  } cases[] = {
      {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"abcde\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 5"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto err = check_utf8(c.in);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err->message(), c.message);
    EXPECT_EQ(test::error_of([&] { require_utf8(c.in); }), c.message);
  }
  EXPECT_TRUE(is_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(utf8_lossy("a\xFF\xE2\x82z\xF0\x9F"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Text, ControlsAreEscapedForATerminal) {
  const struct {
    std::string in, shown;
  } cases[] = {
      // A title change, a hidden line and a clipboard write (OSC 52).
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"a\x1b[8mhidden\x1b[0m", "a\\x1b[8mhidden\\x1b[0m"},
      {"\x1b]52;c;cHduZWQ=\x1b\\", "\\x1b]52;c;cHduZWQ=\\x1b\\"},
      // Every C0 control but newline and tab, and DEL.
      {std::string("\x00\x01\r\b\x0b\x0c\x1f\x7f", 8), "\\x00\\x01\\x0d\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"line\n\tindented", "line\n\tindented"},
      // C1 controls, U+0080..U+009F in UTF-8: CSI (U+009B), OSC (U+009D).
      {"\xC2\x9B" "31m \xC2\x9D" "0;x\xC2\x9C \xC2\x80", "\\x9b31m \\x9d0;x\\x9c \\x80"},
      // Their neighbours are printable: U+00A0, U+007E, and characters whose
      // continuation bytes fall in 0x80..0x9F ("€" is E2 82 AC).
      {"\xC2\xA0~\xE2\x82\xAC \xF0\x9F\x98\x80", "\xC2\xA0~\xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8: a lone 0x9B is an 8-bit CSI, 0xFF nothing.
      {"\x9b" "2J\xFF\xC2", "\\x9b2J\xFF\xC2"},
      {"\xC2\x1b[m", "\xC2\\x1b[m"},
      // A backslash is text.
      {"C:\\x1b", "C:\\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.shown) << c.shown;
}

}  // namespace
}  // namespace tovra::text
