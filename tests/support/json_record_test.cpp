/*
 * Checks how a declared record is filled from JSON and the exact message for each fault. read_conn
 * and read_strict bind the members of a struct to a RecordReader in order and then call read,
 * which takes a Ref made from a Document or from a parsed Value. Many inputs are read both ways: a
 * Document still has the text, so its errors carry a position and it sees repeated keys, while a
 * Value offers neither. Further tests cover undeclared keys, number readers, message wording and
 * records inside records.
 */
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/error_of.h"
#include "support/json.h"
#include "support/uuid.h"

namespace tovra::json {
namespace {

using test::error_of;

// A record shaped like the saved provider connection: three required
// fields, then two that may be left out (also from the end of an array).
constexpr std::array<std::string_view, 3> kKinds = {"openai", "anthropic", "ollama"};

struct Conn {
  Uuid id;
  std::string name;
  // Index into kKinds, so ollama is stored as 2.
  std::size_t kind = 0;
  std::optional<std::string> base_url;
  std::string model_id;
};

// Fields are declared first and filled by read, straight into c through references. The order of
// declaration matters: it gives each field its place in the array form and decides which missing
// field is named first, so {} reports id.
Conn read_conn(const Ref& v) {
  Conn c;
  RecordReader r("Connection");
  r.field("id", Need::Required, c.id)
      .field("name", Need::Required, c.name)
      .field("provider", Need::Required, [&](const Ref& p) { c.kind = read_variant(p, kKinds); })
      .field("baseUrl", Need::Default, c.base_url)
      .field("modelId", Need::Default, c.model_id);
  r.read(v);
  return c;
}

// A record that refuses unknown keys, with a Need::Option field.
struct Strict {
  std::uint32_t turns = 0;
  std::optional<std::string> note;
};

Strict read_strict(const Ref& v) {
  Strict s;
  RecordReader r("Strict", Unknown::Reject);
  r.field("turns", Need::Required, s.turns).field("note", Need::Option, s.note);
  r.read(v);
  return s;
}

// The temporary Document lives until read_conn returns, so the Ref to its root stays valid during
// the read.
std::string from_text(const std::string& text) {
  return error_of([&] { read_conn(Document(text).root()); });
}
// parse has already merged repeated keys, so this route cannot report a duplicate and goes on to
// the next fault, such as the missing id.
std::string from_value(const std::string& text) {
  const Value v = parse(text);
  return error_of([&] { read_conn(v); });
}

const std::string kId = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  const Conn a = read_conn(parse("{\"id\":" + kId + ",\"name\":\"n\",\"provider\":\"ollama\",\"extra\":[1]}"));
  EXPECT_EQ(a.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(a.kind, 2u);
  EXPECT_FALSE(a.base_url);
  // The array form fills fields by position. A variant may also be written as a map with one key
  // whose value is null, so anthropic gives kind 1.
  const Conn b = read_conn(Document("[" + kId + ",\"n\",{\"anthropic\":null},\"http://x\",\"m\"]").root());
  EXPECT_EQ(b.kind, 1u);
  EXPECT_EQ(b.base_url, "http://x");
  EXPECT_EQ(b.model_id, "m");
  // An explicit null leaves the optional target empty, whereas the plain string behind modelId
  // refuses it.
  const Conn c = read_conn(parse("{\"id\":" + kId + ",\"name\":\"n\",\"provider\":\"openai\",\"baseUrl\":null}"));
  EXPECT_FALSE(c.base_url);
}

struct Case {
  std::string input;
  std::string text_error;   // read from text: with position, sees repeats
  std::string value_error;  // read from a parsed value: no position
};

TEST(JsonRecord, ErrorsInTheAppsWording) {
  // An object left open so that cases can finish it. It is 55 bytes long (6 for the brace, key and
  // colon, 38 for the quoted id, 11 for the name), so closing it at once puts the missing provider
  // at column 56.
  const std::string named = "{\"id\":" + kId + ",\"name\":\"n\"";
  // A wrong scalar is placed at its last byte, so the null starting at column 9 gives 12, but a
  // wrong array at the byte before its bracket, so [1] gives 8. A repeated key is placed at the
  // byte before its colon, spaces included: 18 in the tight form and 20 in the spaced one.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2", "missing field `id`"},
      {named + "}", "missing field `provider` at line 1 column 56", "missing field `provider`"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18", "missing field `id`"},
      {"{\"name\":\"a\" ,\"name\" :\"b\"}", "duplicate field `name` at line 1 column 20", "missing field `id`"},
      {"{\"name\":7}", "invalid type: integer `7`, expected a string at line 1 column 9",
       "invalid type: integer `7`, expected a string"},
      {"{\"name\":[1]}", "invalid type: sequence, expected a string at line 1 column 8",
       "invalid type: sequence, expected a string"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct Connection at line 1 column 3",
       "invalid type: string \"x\", expected struct Connection"},
      {"12", "invalid type: integer `12`, expected struct Connection at line 1 column 2",
       "invalid type: integer `12`, expected struct Connection"},
      {"[]", "invalid length 0, expected struct Connection with 5 elements at line 1 column 2",
       "invalid length 0, expected struct Connection with 5 elements"},
      {"[" + kId + ",\"n\"]", "invalid length 2, expected struct Connection with 5 elements at line 1 column 44",
       "invalid length 2, expected struct Connection with 5 elements"},
      {"[" + kId + ",\"n\",\"ollama\",null,\"m\",1]", "trailing characters at line 1 column 63",
       "invalid length 6, expected fewer elements in array"},
      {"{\"provider\":\"x\"}",
       "unknown variant `x`, expected one of `openai`, `anthropic`, `ollama` at line 1 column 15",
       "unknown variant `x`, expected one of `openai`, `anthropic`, `ollama`"},
      {"{\"provider\":{\"openai\":1}}", "invalid type: integer `1`, expected unit at line 1 column 23",
       "invalid type: integer `1`, expected unit"},
      {"{\"provider\":{}}", "expected value at line 1 column 14", "invalid value: map, expected map with a single key"},
      {"{\"provider\":5}", "expected value at line 1 column 13", "invalid type: integer `5`, expected string or map"},
      // A variant map with several keys: a parsed value is refused as a whole
      // before its first key is looked at; text is read key by key.
      {"{\"provider\":{\"x\":null,\"openai\":null}}",
       "unknown variant `x`, expected one of `openai`, `anthropic`, `ollama` at line 1 column 16",
       "invalid value: map, expected map with a single key"},
      {"{\"provider\":{\"openai\":1,\"ollama\":null}}", "invalid type: integer `1`, expected unit at line 1 column 23",
       "invalid value: map, expected map with a single key"},
      {"{\"provider\":{\"openai\":null,\"ollama\":null}}", "expected value at line 1 column 26",
       "invalid value: map, expected map with a single key"},
      {"{\"id\":\"nope\"}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1 at line 1 column 12",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {"{\"id\":1}", "invalid type: integer `1`, expected a UUID string at line 1 column 7",
       "invalid type: integer `1`, expected a UUID string"},
      // "modelId" may be absent but not null.
      {named + ",\"provider\":\"openai\",\"modelId\":null}",
       "invalid type: null, expected a string at line 1 column 90", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text_error) << c.input;
    EXPECT_EQ(from_value(c.input), c.value_error) << c.input;
  }
}

// Text is checked as it is read, so the fault met first is the one reported, even if a later one
// is of another kind.
TEST(JsonRecord, FirstFaultInTextOrderWins) {
  // The wrongly typed first occurrence is reported before the repeat.
  EXPECT_EQ(from_text("{\"name\":1,\"name\":\"b\"}"), "invalid type: integer `1`, expected a string at line 1 column 9");
  // A repeat of an undeclared key is not a fault of this record.
  EXPECT_EQ(from_text("{\"x\":1,\"x\":2}"), "missing field `id` at line 1 column 13");
}

TEST(JsonRecord, RejectsUnknownKeysWhenAsked) {
  const auto text = [](const std::string& t) { return error_of([&] { read_strict(Document(t).root()); }); };
  EXPECT_EQ(text("{\"turns\":1,\"other\":2}"), "unknown field `other`, expected `turns` or `note` at line 1 column 18");
  EXPECT_EQ(error_of([] { read_strict(parse("{\"x\":2}")); }), "unknown field `x`, expected `turns` or `note`");
  // Need::Option: may be missing from an object, not from an array.
  EXPECT_NO_THROW(read_strict(parse("{\"turns\":1}")));
  // An Option field must have its element in the array form, where null stands for no value, as
  // the next line shows.
  EXPECT_EQ(text("[1]"), "invalid length 1, expected struct Strict with 2 elements at line 1 column 3");
  EXPECT_FALSE(read_strict(parse("[1,null]")).note);
}

TEST(JsonRecord, ExpectedListWording) {
  const std::array<std::string_view, 3> names = {"a", "b", "c"};
  EXPECT_EQ(one_of(std::span(names).first(1)), "`a`");
  EXPECT_EQ(one_of(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(one_of(names), "one of `a`, `b`, `c`");
  RecordReader single("MigrationResult");
  std::string ids;
  // ids is just a target for the declaration: the read fails on the empty array before reaching
  // it. One declared field gives the singular "element" in the message.
  single.field("connectionIds", Need::Required, ids);
  EXPECT_EQ(error_of([&] { single.read(parse("[]")); }),
            "invalid length 0, expected struct MigrationResult with 1 element");
}

struct IntCase {
  std::string input;
  std::string u32, u64, i64;  // "" = accepted
};

TEST(JsonRecord, IntegersMustBeWrittenAsIntegersInRange) {
  // 4294967296 is 2^32 and 9223372036854775808 is 2^63, the first values past u32 and i64. Such
  // integers are refused by value, but -0, 1e3 and 2^64 are refused by type, because the parser
  // has already kept them as doubles; the message shows the double, so 1e3 appears as 1000.0. The
  // map gives column 0 because nothing comes before its brace.
  const IntCase cases[] = {
      {"7", "", "", ""},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
       "invalid value: integer `-1`, expected u64 at line 1 column 2", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "", ""},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"\"x\"", "invalid type: string \"x\", expected u32 at line 1 column 3",
       "invalid type: string \"x\", expected u64 at line 1 column 3",
       "invalid type: string \"x\", expected i64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4",
       "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0", "invalid type: map, expected u64 at line 1 column 0",
       "invalid type: map, expected i64 at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const Document doc(c.input);
    EXPECT_EQ(error_of([&] { read_u32(doc.root()); }), c.u32) << c.input;
    EXPECT_EQ(error_of([&] { read_u64(doc.root()); }), c.u64) << c.input;
    EXPECT_EQ(error_of([&] { read_i64(doc.root()); }), c.i64) << c.input;
  }
  // Integers built in code (signed storage) read as the same numbers.
  EXPECT_EQ(read_u32(Value(5)), 5u);
  // A whole number is accepted where a double is wanted, though the integer readers above refuse
  // 1.0.
  EXPECT_EQ(read_f64(parse("3")), 3.0);
}

TEST(JsonRecord, DescribesStringsSafely) {
  EXPECT_EQ(describe(parse("\"a\\\"b\\\\\\n\\u0001\"")), "string \"a\\\"b\\\\\\n\\u{1}\"");
  EXPECT_EQ(describe(parse("\"\xC3\xA9\"")), "string \"\xC3\xA9\"");
  EXPECT_EQ(describe(parse("1.5")), "floating point `1.5`");
  EXPECT_EQ(describe(parse("false")), "boolean `false`");
  EXPECT_EQ(describe(parse("-3")), "integer `-3`");
}

// The inner reader works on the Ref for one element, so its fault keeps its place in the whole
// text and the outer reader adds nothing to it.
TEST(JsonRecord, NestedRecordsReportTheirOwnPosition) {
  // A list of records: the fault is placed inside the second element.
  std::vector<Strict> out;
  RecordReader outer("Outer");
  // A function can stand in for a target: it gets the Ref of the field's value and must check the
  // type itself before walking the elements.
  outer.field("items", Need::Required, [&](const Ref& v) {
    if (!v->is_array()) v.invalid_type("a sequence");
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(read_strict(v.at(i)));
  });
  EXPECT_EQ(error_of([&] { outer.read(Document("{\"items\":[{\"turns\":1},\n{\"turns\":2,\"turns\":3}]}").root()); }),
            "duplicate field `turns` at line 2 column 18");
}

}  // namespace
}  // namespace tovra::json
