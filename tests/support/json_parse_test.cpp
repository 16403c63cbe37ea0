/*
 * Checks what the JSON reader accepts, what it builds and the exact words it fails with. The
 * parsing tests compare the resulting Value or, through parse_error, the whole message with its
 * line and column. Others hold a second route to the same result: Document must give the value
 * parse gives, and MemberIndex must act as operator[] does. The last tests prove that the
 * generated keys share one hash, then use them to bound the time of reading a large object.
 */
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/colliding_keys.h"
#include "common/error_of.h"
#include "support/json.h"
#include "support/json_write.h"

namespace tovra::json {
namespace {

std::string parse_error(const std::string& text) {
  return test::error_of([&] { parse(text); });
}

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonParse, SyntaxErrorsNameKindAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte order mark
      {"1234x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"1\f", "trailing characters at line 1 column 2"},  // only space, tab, CR, LF may follow
      {"{\"abc\":123", "EOF while parsing an object at line 1 column 10"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\n\"a\":1,\n}", "trailing comma at line 3 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\xff", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.message) << "input: " << c.input;
}

TEST(JsonParse, ErrorsNeverQuoteTheInput) {
  const std::string secret = "sk-SECRET";
  for (const std::string& text : {"{\"key\":" + secret + "}", "[\"" + secret, secret, "\"" + secret + "\\q\""}) {
    const std::string message = parse_error(text);
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
}

TEST(JsonParse, NestingStopsAt127Levels) {
  for (const char* open_close : {"[]", "{}"}) {
    std::string ok;
    // An object level needs a key before the next level can open, where an array level is just a
    // bracket.
    for (int i = 0; i < kMaxDepth; ++i) ok += open_close[0] == '[' ? "[" : "{\"k\":";
    ok += "1";
    for (int i = 0; i < kMaxDepth; ++i) ok += open_close[1];
    EXPECT_NO_THROW(parse(ok));
  }
  // One level too many is refused at the opening bracket that exceeds the limit, the 128th byte,
  // before the closing ones are read. That is why the unclosed input below gives the same message.
  const std::string deep(kMaxDepth + 1, '[');
  EXPECT_EQ(parse_error(deep + std::string(kMaxDepth + 1, ']')), "recursion limit exceeded at line 1 column 128");
  // The limit holds however deep the input goes.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

// Integers from 0 to 2^64-1 are kept unsigned and negative ones down to -2^63 signed. One step
// past either end, or a fraction or exponent, makes the number a double, even when its value is
// whole as in 1e3.
TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse("7").is_number_unsigned());
  EXPECT_TRUE(parse("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse("-7").is_number_integer());
  EXPECT_EQ(parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(parse("-9223372036854775809").is_number_float());
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse("1.0").is_number_float());
  EXPECT_TRUE(parse("1e3").is_number_float());
  // An integer zero has no sign, so -0 is kept as a double. signbit is needed because -0.0
  // compares equal to 0.0.
  const Value minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero.is_number_float());
  EXPECT_TRUE(std::signbit(minus_zero.get<double>()));
  EXPECT_EQ(parse("1e-400").get<double>(), 0.0);  // underflow is zero, not an error
  EXPECT_DOUBLE_EQ(parse("-12.5E+1").get<double>(), -125.0);
}

TEST(JsonParse, StringsAndWhiteSpace) {
  EXPECT_EQ(parse(" \t\r\n\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\" \n").get<std::string>(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse("\"\\u00e9\\uD83D\\uDE00\"").get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(parse("\"\xC3\xA9\"").get<std::string>(), "\xC3\xA9");
}

// The second a overwrites the value in the first one's place, so a stays ahead of b. Comparing the
// dump checks the order as well as the values.
TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const Value v = parse("{\"a\":1,\"b\":2,\"a\":3}");
  EXPECT_EQ(v.dump(), "{\"a\":3,\"b\":2}");
  // Large objects take the hashed path; the result must be the same.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"last\"}";
  const Value b = parse(big);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b["k5"], "last");
  EXPECT_EQ(b.begin().key(), "k0");
}

// A Document can still see both occurrences of a, but its value must merge them as parse does,
// leaving a as true.
TEST(JsonDocument, SameValueAsParse) {
  const std::string text = "{\"a\":[1,{\"b\":null}],\"a\":true,\"c\":\"x\"}";
  EXPECT_EQ(Document(text).value(), parse(text));
}

// A member index finds what operator[] finds and adds where it adds, for
// small objects and for ones past its linear look-through, members added
// beside it included.
TEST(JsonMemberIndex, FindsAndAddsAsOperatorBrackets) {
  for (const int size : {0, 3, 16, 17, 40}) {
    // Twins that get the same changes, one through the index and one through operator[]. Their
    // dumps are compared at the end, which also shows a difference in member order.
    Value object = Value::object(), plain = Value::object();
    for (int i = 0; i < size; ++i) object["k" + std::to_string(i)] = plain["k" + std::to_string(i)] = i;
    MemberIndex index;
    EXPECT_EQ(index.find(object, "none"), nullptr) << size;
    for (int i = size - 1; i >= 0; i -= 2) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_NE(index.find(object, key), nullptr) << size;
      EXPECT_EQ(*index.find(object, key), i) << size;
      index.slot(object, key) = plain[key] = -i;
    }
    index.slot(object, "new") = plain["new"] = "n";
    // The index has already been used on this object, so it must notice a member it did not add
    // itself; otherwise the next line could add the key a second time.
    object["beside"] = plain["beside"] = 1;  // added without the index
    index.slot(object, "beside") = plain["beside"] = 2;
    index.slot(object, "last");
    plain["last"];
    EXPECT_EQ(dump(object), dump(plain)) << size;
  }
}

// The keys the tests of crafted input use share one std::hash value and are
// distinct, valid JSON string text.
TEST(CollidingKeys, ShareOneHashAndAreDistinct) {
  for (const std::size_t count : {2u, 3u, 1000u, 1u << 16}) {
    const auto keys = test::colliding_keys(count);
    ASSERT_EQ(keys.size(), count);
    EXPECT_EQ(keys.front().size(), 8 * test::colliding_blocks(count));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), count);
    std::set<std::size_t> hashes;
    for (const std::string& k : keys) {
      hashes.insert(std::hash<std::string_view>()(k));
      EXPECT_EQ(std::hash<std::string>()(k), std::hash<std::string_view>()(k));
    }
    EXPECT_EQ(hashes.size(), 1u) << count;
    // As JSON text they read back as themselves.
    EXPECT_EQ(parse(dump(Value(keys.back()))).get<std::string>(), keys.back());
    // Equal to the key between quotes, so no character needed an escape and the key can be pasted
    // into JSON text as it is.
    EXPECT_EQ(dump(Value(keys.back())), "\"" + keys.back() + "\"");
    const auto plain = test::plain_keys(count);
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()).size(), count);
    EXPECT_EQ(plain.back().size(), keys.back().size());
  }
  EXPECT_THROW(test::colliding_keys(5, 2), std::invalid_argument);
}

// An object whose keys were crafted to share one hash reads in time linear
// in its size, as a parse, as a Document and through a member index, where
// a hash the sender can predict made it quadratic (tens of seconds here).
// The bound is loose for a loaded machine.
TEST(JsonParse, KeysCraftedToCollideReadInLinearTime) {
  constexpr std::size_t kKeys = 80'000;
  const auto keys = test::colliding_keys(kKeys);
  // The eighth key comes again at the end, so the reader must look up a repeat among 80,000
  // colliding keys.
  const std::string text = "{" + test::members_text(keys, true) + ",\"" + keys[7] + "\":\"again\"}";
  const auto within = [](const char* what, const std::function<void()>& f) {
    const auto started = std::chrono::steady_clock::now();
    f();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << what;
  };
  within("parse", [&] {
    const Value v = parse(text);
    EXPECT_EQ(v.size(), kKeys);
    EXPECT_EQ(v[keys[7]], "again");
    // The last member still holds its own number, 79999, so the repeat went into its first place
    // and not to the end.
    EXPECT_EQ(v.back(), kKeys - 1);
  });
  within("document", [&] { EXPECT_EQ(Document(text).value().size(), kKeys); });
  within("member index", [&] {
    Value object = Value::object();
    MemberIndex index;
    for (std::size_t i = 0; i < kKeys; ++i) index.slot(object, keys[i]) = i;
    for (std::size_t i = 0; i < kKeys; i += 7) EXPECT_EQ(*index.find(object, keys[i]), i);
    EXPECT_EQ(object.size(), kKeys);
  });
}

}  // namespace
}  // namespace tovra::json
