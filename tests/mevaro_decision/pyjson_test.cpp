/*
 * Pins the exact text that the JSON, repr and quoting writers produce. Golden cases parse an input
 * from a fixture and send the one resulting value through several writers, while the other tests
 * state a rule with literals: float form, escapes, key order, integer limits, nesting depth, bad
 * UTF-8. Expected text is compared whole, so one changed space or escape fails a test. The only
 * state shared between tests is the fixture, which is loaded on first use and then only read.
 */
#include "mevaro_decision/pyjson.h"
#include "common/read_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace mevaro_decision::pyjson {
namespace {

Value parse(const std::string& text) { return Value::parse(text); }

// Copies the bit pattern instead of converting the number, so signed zeros and the last digit of a
// double arrive exactly as the fixture gives them; a cast would turn the integer's value into a
// double.
double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The goldens file, read once for all tests that use it.
const Value& goldens() {
  static const Value loaded = [] {
    return Value::parse(tovra::test::read_file(std::string(TOVRA_FIXTURES_DIR) + "/pyjson/goldens.json"));
  }();
  return loaded;
}

// Texts written by Python 3 for fixed values (tests/fixtures/pyjson).
TEST(PyjsonGoldenTest, ValuesMatchPython) {
  // The minimum size matters because a loop over an empty or cut-off list would pass without
  // checking anything.
  ASSERT_GT(goldens()["values"].size(), 50u);
  for (const Value& c : goldens()["values"]) {
    const std::string input = c["input"];
    SCOPED_TRACE(input);
    const Value v = parse(input);
    EXPECT_EQ(dumps(v, true), c["dumps_ascii"].get<std::string>());
    EXPECT_EQ(dumps(v, false), c["dumps"].get<std::string>());
    EXPECT_EQ(dumps_canonical(v), c["canonical"].get<std::string>());
    EXPECT_EQ(repr(v), c["repr"].get<std::string>());
  }
}

TEST(PyjsonGoldenTest, FloatsMatchPythonRepr) {
  ASSERT_GT(goldens()["floats"].size(), 1000u);
  for (const Value& c : goldens()["floats"]) {
    // The bits are stored as base 16 text, so the input double does not depend on the decimal
    // parser.
    const double x = from_bits(std::stoull(c["bits"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(float_repr_upto(16, x), c["repr"].get<std::string>()) << c["bits"];
  }
}

TEST(PyjsonTest, Examples) {
  const Value v = parse(R"({"b": 1, "a": [1, 2.0, "é"]})");
  EXPECT_EQ(dumps_canonical(v), R"({"a":[1,2.0,"é"],"b":1})");
  EXPECT_EQ(dumps(v, true), R"({"b": 1, "a": [1, 2.0, "\u00e9"]})");
  // Keys sort by UTF-8 bytes: "B" is 0x42, "a" is 0x61, "aa" follows its own prefix, and "é"
  // starts with 0xC3.
  EXPECT_EQ(dumps_canonical(parse(R"({"a":0,"B":0,"é":0,"aa":0})")), R"({"B":0,"a":0,"aa":0,"é":0})");
  EXPECT_EQ(repr(parse(R"({"a": [true, null, 1.5], "b": "it's"})")), R"({'a': [True, None, 1.5], 'b': "it's"})");
}

TEST(PyjsonTest, FloatReprExamples) {
  // Both switch points are covered from each side: 1e15 and 0.0001 stay fixed, 1e16 and 0.00001
  // take an exponent of at least two digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e300, "1e+300"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(float_repr_upto(16, x), text) << text;
  // The fixed/exponent switch follows the limit.
  EXPECT_EQ(float_repr_upto(3, 123.0), "123.0");
  // 1234.0 has four digits before the point, above the limit of 3, so it takes the exponent form.
  // The limit picks the form only: the digits 1234 are kept, not rounded to three.
  EXPECT_EQ(float_repr_upto(3, 1234.0), "1.234e+03");
}

TEST(PyjsonTest, NonFiniteFloatsInsideValues) {
  // Built directly because standard JSON text has no spelling for NaN or infinity.
  Value v = Value::array({std::nan(""), -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dumps(v, false), "[NaN, -Infinity]");
  EXPECT_EQ(repr(v), "[NaN, -Infinity]");
}

TEST(PyjsonTest, StringEscapes) {
  // 0x7f is escaped only when ASCII is asked for, 0x1f in both modes. U+1F600 becomes a surrogate
  // pair: 0xF600 above 0x10000 splits into 0xD83D and 0xDE00. The NUL case needs an explicit
  // length, or the string would end before it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // text, ensure_ascii on, ensure_ascii off
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"\x1f", R"("\u001f")", R"("\u001f")"},
      {"\U0001F600", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"a/b", R"("a/b")", R"("a/b")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
  };
  for (const auto& [text, ascii, raw] : cases) {
    std::string out;
    write_str(out, text, true);
    EXPECT_EQ(out, ascii);
    out.clear();
    write_str(out, text, false);
    EXPECT_EQ(out, raw);
  }
}

TEST(PyjsonTest, ReprStrings) {
  // Single quotes are the default; double quotes are used only if the text has an apostrophe and
  // no double quote. With both present, the apostrophe is escaped. Escapes take two, four or eight
  // hex digits, by the size of the code point.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", R"("it's")"},
      {"both ' and \"", R"('both \' and "')"},
      {"say \"hi\"", R"('say "hi"')"},
      {"\xc2\xa0\xc2\xad\xe2\x80\x8b", R"('\xa0\xad\u200b')"},
      {"é日", "'é日'"},
      {"\t\n\r\x01\x7f\\", R"('\t\n\r\x01\x7f\\')"},
      {"\xf3\xa0\x80\x81", R"('\U000e0001')"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    write_repr_str(out, text);
    EXPECT_EQ(out, expected);
  }
}

TEST(PyjsonTest, SeparatorsWrittenAsGiven) {
  const Value v = parse(R"({"a": [1, 2], "b": {}})");
  std::string out;
  // With empty separators 1 and 2 run together as 12, which shows that the writer adds no spacing
  // of its own.
  write_value(out, v, WriteOptions{"", "", false, false});
  EXPECT_EQ(out, R"({"a"[12]"b"{}})");
  out.clear();
  write_value(out, v, WriteOptions{" ; ", " = ", false, false});
  EXPECT_EQ(out, R"({"a" = [1 ; 2] ; "b" = {}})");
}

TEST(PyjsonTest, SortKeysIsByteOrderAtEveryLevel) {
  // U+FFFF starts with byte 0xEF and U+1F600 with 0xF0, so U+FFFF comes first. Ordering by UTF-16
  // units would reverse them, since 0xD83D is below 0xFFFF.
  const Value v = parse(R"({"b": {"z": 1, "y": 2}, "a": [{"d": 1, "c": 2}], "\uffff": 0, "\ud83d\ude00": 0})");
  EXPECT_EQ(dumps_canonical(v), "{\"a\":[{\"c\":2,\"d\":1}],\"b\":{\"y\":2,\"z\":1},\"\uffff\":0,\"\U0001F600\":0}");
  // Sorting does not disturb the stored order of the value itself.
  EXPECT_EQ(v.begin().key(), "b");
}

TEST(PyjsonTest, IntegersAtTheLimits) {
  // The first number is the largest unsigned 64-bit value; one more no longer fits and becomes a
  // double. An exponent also makes a double, so 1e2 prints as 100.0.
  EXPECT_EQ(dumps(parse("[18446744073709551615, -9223372036854775808, 18446744073709551616, 1e2]"), false),
            "[18446744073709551615, -9223372036854775808, 1.8446744073709552e+19, 100.0]");
  // Programmatic values may hold a non-negative integer in the signed slot.
  EXPECT_EQ(dumps(Value(std::int64_t{5}), false), "5");
}

// A value nested far deeper than any thread stack could recurse.
TEST(PyjsonTest, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 200000;
  Value v = Value::array();
  for (int i = 0; i < kDepth; ++i) v = Value::array({std::move(v)});
  const std::string text = dumps_canonical(v);
  // The wraps plus the innermost empty array give kDepth + 1 bracket pairs.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
  Value o = Value::object();
  for (int i = 0; i < kDepth; ++i) o = Value::object({{"k", std::move(o)}});
  // A level adds seven characters, {'k': and a space before the inner value and } after it; the
  // innermost {} adds two.
  EXPECT_EQ(repr(o).size(), 7u * kDepth + 2);
}

TEST(PyjsonTest, InvalidUtf8BecomesReplacementCharacter) {
  // Bad bytes are replaced one by one, giving one, two and three marks here. The literal is split
  // because b and c are hex digits and would extend the escape before them.
  const std::string bad = "a\xff" "b\xe2\x82" "c\xed\xa0\x80";  // stray, truncated, surrogate
  std::string out;
  write_str(out, bad, true);
  EXPECT_EQ(out, R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")");
  out.clear();
  write_str(out, bad, false);
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(QuotedTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q1", R"("q1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"it's", R"("it's")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"é日\U0001F600", "\"é日\U0001F600\""},
      {"e\xcc\x81", R"("e\u{301}")"},            // combining acute: extends a grapheme
      {"\xef\xbe\x9e", R"("\u{ff9e}")"},          // halfwidth voiced mark: Lm yet extending
      {"\xe2\x80\x8d", R"("\u{200d}")"},          // zero-width joiner
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},         // no-break space
      {"\xe2\x80\xa8", R"("\u{2028}")"},          // line separator
      {"\xee\x80\x80", R"("\u{e000}")"},          // private use
      {"\xcd\xb8", R"("\u{378}")"},               // unassigned
      {"\xf0\x9f\xab\xa8", "\"\U0001FAE8\""},     // assigned in Unicode 15.0
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pyjson::quoted(text), expected) << expected;
  EXPECT_EQ(quoted_list({"input_ids", "attention_mask"}), R"(["input_ids", "attention_mask"])");
  EXPECT_EQ(quoted_list({}), "[]");
}

TEST(PrintableTest, TableEdges) {
  // Most values sit in pairs on either side of a range boundary, such as 0x377 and 0x378, to catch
  // a table that is off by one.
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x20, true},    {0x7E, true},    {0x7F, false},   {0xA0, false},   {0xA1, true},
      {0xAD, false},   {0x377, true},   {0x378, false},  {0x1FAE8, true}, {0x2FA1D, true},
      {0x2FA1E, false}, {0x323AF, true}, {0x323B0, false}, {0xE0100, true}, {0xE01EF, true},
      {0xE01F0, false}, {0x10FFFF, false}, {0xFFFD, true},  {0xD800, false},
  };
  // The cast makes a failure print a hex number; C++20 has no stream output for char32_t on a char
  // stream.
  for (const auto& [c, printable] : cases) EXPECT_EQ(is_printable(c), printable) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace mevaro_decision::pyjson
