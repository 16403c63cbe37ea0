#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/json_write.h"
#include "support/text.h"

namespace tovra::json {
namespace {

TEST(JsonWrite, FloatsInTheShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {3.2e-7, "3.2e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text);
    EXPECT_EQ(dump(Value(c.value)), c.text);
    EXPECT_EQ(parse(c.text).get<double>(), c.value) << c.text;  // round trip
  }
}

TEST(JsonWrite, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(dump(Value(std::nan(""))), "null");
  EXPECT_EQ(dump(Value::array({std::numeric_limits<double>::infinity(), 1})), "[null,1]");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"/\x7f\xC3\xA9\xE2\x80\xA8", "\"/\x7f\xC3\xA9\xE2\x80\xA8\""},
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Value(c.in)), c.out);
}

TEST(JsonWrite, ForATerminalDelAndC1ControlsAreEscapesToo) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\x7f" "b", "\"a\\u007fb\""},
      {"\xC2\x80\xC2\x9B" "2J\xC2\x9F", "\"\\u0080\\u009b2J\\u009f\""},
      // U+00A0 and U+00C2 are text.
      {"\xC2\xA0\xC3\x82", "\"\xC2\xA0\xC3\x82\""},
      {"\x1b\t", "\"\\u001b\\t\""},
  };
  for (const auto& c : cases) {
    const Value v = {{"k\x7f", c.in}};
    EXPECT_EQ(dump_pretty(v, Controls::all), "{\n  \"k\\u007f\": " + c.out + "\n}");
    EXPECT_EQ(parse(dump_pretty(v, Controls::all)), v);
  }
}

// U+0085, U+2028 and U+2029 end a line for readers that split as Python's
// str.splitlines() does; everything else, the characters around them and
// those sharing their bytes included, is written as dump writes it.
TEST(JsonWrite, LinesForAnotherProgramEscapeTheLineBreaksOfOtherReaders) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xC2\x85" "d", "\"a\\u2028b\\u2029c\\u0085d\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85", "\"\\u2028\\u2029\\u0085\""},
      // U+2027, U+202A, U+0084, U+0086, and U+0145, U+2085, U+8028 whose
      // last bytes are those of the three.
      {"\xE2\x80\xA7\xE2\x80\xAA\xC2\x84\xC2\x86", "\"\xE2\x80\xA7\xE2\x80\xAA\xC2\x84\xC2\x86\""},
      {"\xC5\x85\xE2\x82\x85\xE8\x80\xA8", "\"\xC5\x85\xE2\x82\x85\xE8\x80\xA8\""},
      {"/\x7f\xC3\xA9\xC2\xA0", "\"/\x7f\xC3\xA9\xC2\xA0\""},
      // The other ends str.splitlines() knows are controls, escaped as ever.
      {"\n\r\v\f\x1c\x1d\x1e", "\"\\n\\r\\u000b\\f\\u001c\\u001d\\u001e\""},
      // Bytes that are not UTF-8 are still U+FFFD, a cut U+2028 too.
      {"bad\xFF\xE2\x80\xA8", "\"bad\xEF\xBF\xBD\\u2028\""},
      {"cut\xE2\x80" "x", "\"cut\xEF\xBF\xBDx\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_line(Value(c.in)), c.out);
    const Value v = {{c.in, Value::array({c.in, 1.5})}};
    EXPECT_EQ(dump_line(v), "{" + c.out + ":[" + c.out + ",1.5]}");
    if (text::is_utf8(c.in)) {
      EXPECT_EQ(parse(dump_line(v)), v);
    }
  }
  // dump itself and the terminal form keep their own rules: U+0085 is a C1
  // control there, U+2028 and U+2029 text.
  const Value v = {{"k\xC2\x85", "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85"}};
  EXPECT_EQ(dump(v), "{\"k\xC2\x85\":\"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\"}");
  EXPECT_EQ(dump_pretty(v, Controls::all), "{\n  \"k\\u0085\": \"\xE2\x80\xA8\xE2\x80\xA9\\u0085\"\n}");
}

TEST(JsonWrite, CompactKeepsOrderAndIntegerKinds) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({-2, std::uint64_t(18446744073709551615ull), true, nullptr});
  v["m"] = Value::object();
  EXPECT_EQ(dump(v), "{\"z\":1,\"a\":[-2,18446744073709551615,true,null],\"m\":{}}");
}

TEST(JsonWrite, PrettyLayout) {
  const Value v = parse("{\"a\":[1,{\"b\":\"x\"}],\"e\":[],\"o\":{},\"f\":0.5}");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"f\": 0.5\n"
            "}");
  EXPECT_EQ(dump_pretty(Value::array()), "[]");
  EXPECT_EQ(dump_pretty(Value("s")), "\"s\"");
}

}  // namespace
}  // namespace tovra::json
