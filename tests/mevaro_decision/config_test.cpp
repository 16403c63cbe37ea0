/*
 * Feeds JSON text to the per-family config readers and to the strict JSON parser, then compares
 * either the fields read or the exact error message. One constant per family holds a text that
 * reads, and edit derives the other texts from it by a single replacement, so a failure row
 * differs from a good text in one place. Because messages carry a line and column, the line breaks
 * and spacing inside the constants are part of what is tested. The last tests call strict_json
 * directly for syntax, numbers, repeated keys and nesting depth.
 */
#include "mevaro_decision/config.h"

#include <gtest/gtest.h>

#include <string>

namespace mevaro_decision::config {
namespace {

constexpr const char* kVesk = R"({
  "engine": "onnx", "layout": "vesk-markers-v1",
  "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 4, "mask_text": "[MASK]", "x": [1]},
  "max_len": 512, "head_max_len": 160,
  "contract": "ignored", "weights_in_memory": 7
})";

constexpr const char* kRuxa = R"({
  "engine": "onnx", "layout": "ruxa-pointer-v1", "contract": {"seq_multiple": 8, "extra": 1},
  "max_state_tokens": 400, "max_row_tokens": 512, "min_options": 2, "max_options": 16,
  "special_tokens": {"state": 10, "question": 11, "option_open": 12, "option_close": 13,
                     "decide": 14, "pad": 0}
})";

// Replaces the first occurrence of `from` in `text`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  // A pattern that no longer matches fails the test here. The guard on the next line then keeps
  // replace from throwing out_of_range on npos, and the text is returned unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

template <class R>
std::string error_of(const R& r);

// The error of whichever of the three new readers the text's layout names.
std::string error_of_any(const std::string& text);

template <class R>
std::string error_of(const R& r) {
  // An unexpected success is recorded here and also yields "<ok>", so error() is not called on a
  // good result and the caller's comparison shows what happened.
  EXPECT_FALSE(r.ok());
  return r.ok() ? "<ok>" : r.error().to_string();
}

// Searches the raw text instead of parsing it, so it works on broken configs too. An edit must
// leave the layout name intact, or the text falls through to the guard reader.
std::string error_of_any(const std::string& text) {
  if (text.find("decision-endpoint-v1") != std::string::npos) return error_of(read_decision_config(text));
  if (text.find("decider-slots-v1") != std::string::npos) return error_of(read_decider_config(text));
  return error_of(read_guard_config(text));
}

TEST(VeskConfig, ReadsTheFamilyKeysAndIgnoresOthers) {
  auto c = read_vesk_config(kVesk);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->engine, "onnx");
  EXPECT_EQ(c->layout, "vesk-markers-v1");
  EXPECT_EQ(c->vesk.special_tokens.mask, 4u);
  EXPECT_EQ(c->vesk.special_tokens.mask_text, "[MASK]");
  EXPECT_EQ(c->vesk.max_len, 512u);
  EXPECT_EQ(c->vesk.head_max_len, 160u);
  // The constant has no min_markers, so this is the default.
  EXPECT_EQ(c->min_markers, 1u);
  // The quote in front of max_len matters: without it the pattern could also match inside
  // "head_max_len".
  auto with_markers = read_vesk_config(edit(kVesk, "\"max_len\"", "\"min_markers\": 3, \"max_len\""));
  ASSERT_TRUE(with_markers.ok());
  EXPECT_EQ(with_markers->min_markers, 3u);
}

TEST(VeskConfig, ReadFailures) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"layout": "x"})", "missing field `engine` at line 1 column 15"},
      {edit(kVesk, "\"max_len\": 512,", ""), "missing field `max_len` at line 6 column 1"},
      {edit(kVesk, "\"mask_text\": \"[MASK]\", ", ""),
       "missing field `mask_text` at line 3 column 71"},
      {edit(kVesk, "\"max_len\": 512", "\"max_len\": -1"),
       "invalid value: integer `-1`, expected u64 at line 4 column 15"},
      {edit(kVesk, "\"max_len\": 512", "\"max_len\": 5.5"),
       "invalid type: floating point `5.5`, expected u64 at line 4 column 16"},
      {edit(kVesk, "\"cls\": 1", "\"cls\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 3 column 38"},
      {edit(kVesk, "\"cls\": 1", "\"cls\": \"1\""),
       "invalid type: string \"1\", expected u32 at line 3 column 31"},
      {edit(kVesk, "\"engine\": \"onnx\"", "\"engine\": 1"),
       "invalid type: integer `1`, expected a string at line 2 column 13"},
      {edit(kVesk, "\"max_len\": 512", "\"max_len\": 512, \"max_len\": 1"),
       "duplicate field `max_len` at line 4 column 27"},
      {edit(kVesk, "\"pad\": 0", "\"pad\": 0, \"pad\": 0"),
       "duplicate field `pad` at line 3 column 56"},
      {edit(kVesk, "\"special_tokens\": {", "\"special_tokens\": [1], \"_\": {"),
       "invalid type: sequence, expected struct SpecialTokens at line 3 column 20"},
      {"[]", "invalid type: sequence, expected struct DecisionConfig at line 1 column 0"},
      {"{\"engine\": \"onnx\" \"layout\": 1}", "expected `,` or `}` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_vesk_config(c.text)), c.message) << c.text;
}

TEST(RuxaConfig, ReadsTheLayoutRecordAndEnvelope) {
  auto c = read_ruxa_config(kRuxa);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->contract.seq_multiple, 8u);
  // Fp32 is what an absent weights_in_memory gives.
  EXPECT_EQ(c->weights_in_memory, WeightsDtype::Fp32);
  EXPECT_EQ(c->ruxa.max_state_tokens, 400u);
  EXPECT_EQ(c->ruxa.max_options, 16u);
  EXPECT_EQ(c->ruxa.special_tokens.option_close, 13u);
  EXPECT_EQ(c->ruxa.special_tokens.decide, 14u);

  // A dtype may be a plain string or an object whose single key names it and whose value is null.
  const std::pair<const char*, WeightsDtype> dtypes[] = {
      {R"("fp32")", WeightsDtype::Fp32},
      {R"("bf16")", WeightsDtype::Bf16},
      {R"({"bf16": null})", WeightsDtype::Bf16},
  };
  for (const auto& [value, want] : dtypes) {
    auto r = read_ruxa_config(edit(kRuxa, "\"max_state_tokens\"",
                                   std::string("\"weights_in_memory\": ") + value +
                                       ", \"max_state_tokens\""));
    ASSERT_TRUE(r.ok()) << value << r.error().to_string();
    EXPECT_EQ(r->weights_in_memory, want);
  }
  // A zero seq_multiple reads; the runner refuses it after validation.
  auto zero = read_ruxa_config(edit(kRuxa, "\"seq_multiple\": 8", "\"seq_multiple\": 0"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->contract.seq_multiple, 0u);
}

TEST(RuxaConfig, ReadFailures) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {edit(kRuxa, "\"contract\": {\"seq_multiple\": 8, \"extra\": 1},", ""),
       "missing field `contract` at line 6 column 1"},
      {edit(kRuxa, "\"seq_multiple\": 8, ", ""),
       "missing field `seq_multiple` at line 2 column 73"},
      {edit(kRuxa, "\"decide\": 14, ", ""), "missing field `decide` at line 5 column 30"},
      {edit(kRuxa, "\"max_state_tokens\"", "\"weights_in_memory\": \"FP32\", \"max_state_tokens\""),
       "unknown variant `FP32`, expected `fp32` or `bf16` at line 3 column 29"},
      {edit(kRuxa, "\"max_state_tokens\"", "\"weights_in_memory\": {\"fp32\": 1}, \"max_state_tokens\""),
       "invalid type: integer `1`, expected unit variant at line 3 column 33"},
      {edit(kRuxa, "\"max_state_tokens\"", "\"weights_in_memory\": 3, \"max_state_tokens\""),
       "invalid type: integer `3`, expected enum WeightsDtype at line 3 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_ruxa_config(c.text)), c.message) << c.text;
}

// "ignored" is not a dtype name, so a successful read shows that this reader does not interpret
// weights_in_memory.
constexpr const char* kDecisionEndpoint = R"({
  "engine": "onnx", "layout": "decision-endpoint-v1", "contract": {"seq_multiple": 8},
  "prompt_version": "v", "max_row_tokens": 512, "min_options": 2, "max_options": 8,
  "max_score_levels": 5, "choice_null_description": "key", "pad": 1, "weights_in_memory": "ignored"
})";

// The temperature is written as the integer 2 and must still read as the double 2.0. The empty
// open_ids list is accepted, while leaving the key out is an error.
constexpr const char* kDecider = R"({
  "engine": "onnx", "layout": "decider-slots-v1", "contract": {"seq_multiple": 8},
  "max_ctx_tokens": 512, "max_options": 8, "min_options": 2, "max_levels": 5,
  "isolated_levels": true, "isolated_row_temperature": 2, "index_arrays_min_len": 3,
  "neutralize_none": false, "independent_rows": true,
  "labels": {"narrow": 4, "strings": ["A", "B"], "ids": [7, 8], "open_ids": [], "extra": 1},
  "special_tokens": {"pad": 0, "cls": 5}
})";

// The two candidate sets use different forms on purpose: safety is an object with named fields,
// category a list holding labels and then ids. The templates are likewise a list, read by
// position.
constexpr const char* kGuard = R"({
  "engine": "onnx", "layout": "qwen3guard-gen-v1", "preset_only": true,
  "questions": {"unsafe": {"type": "noul", "instructions": "x"}},
  "templates": ["<h>", "<t>"],
  "candidates": {"safety": {"labels": ["safe", "controversial", "unsafe"], "ids": [1, 2, 3]},
                 "category": [["violence"], [4]]},
  "max_len": 64, "special_tokens": {"pad": 0}
})";

TEST(NewFamilyConfigs, ReadTheirFields) {
  auto d = read_decision_config(kDecisionEndpoint);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->contract.seq_multiple, 8u);
  EXPECT_EQ(d->decision.prompt_version, "v");
  EXPECT_EQ(d->decision.max_score_levels, 5u);
  EXPECT_EQ(d->decision.choice_null_description, decision::NullDescription::Key);
  EXPECT_EQ(d->decision.pad, 1u);
  // The enum takes the same object form as the dtype: {"null": null} selects Null.
  auto object_form = read_decision_config(edit(kDecisionEndpoint, "\"key\"", "{\"null\": null}"));
  ASSERT_TRUE(object_form.ok()) << object_form.error().to_string();
  EXPECT_EQ(object_form->decision.choice_null_description, decision::NullDescription::Null);

  auto c = read_decider_config(kDecider);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->weights_in_memory, WeightsDtype::Fp32);
  EXPECT_TRUE(c->decider.isolated_levels);
  EXPECT_EQ(c->decider.isolated_row_temperature, 2.0);
  EXPECT_EQ(c->decider.index_arrays_min_len, 3u);
  EXPECT_EQ(c->decider.labels.strings, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c->decider.labels.ids, (std::vector<std::uint32_t>{7, 8}));

  auto g = read_guard_config(kGuard);
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  // prompt_tail is the second entry of the templates list.
  EXPECT_EQ(g->guard.templates.prompt_tail, "<t>");
  EXPECT_EQ(g->guard.candidates.category.ids, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(g->guard.questions["unsafe"]["instructions"], "x");
}

// An unsigned list rejects a negative element at that element, and booleans are not taken from 1.
// A struct written as a list must have its full length, so a category with labels but no ids is an
// invalid length, not a missing field.
TEST(NewFamilyConfigs, ReadFailures) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {edit(kDecisionEndpoint, "\"contract\": {\"seq_multiple\": 8},", ""),
       "missing field `contract` at line 5 column 1"},
      {edit(kDecisionEndpoint, "\"key\"", "\"label\""),
       "unknown variant `label`, expected `null` or `key` at line 4 column 59"},
      {edit(kDecisionEndpoint, "\"pad\": 1", "\"pad\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 4 column 76"},
      {edit(kDecider, "\"isolated_levels\": true", "\"isolated_levels\": 1"),
       "invalid type: integer `1`, expected a boolean at line 4 column 22"},
      {edit(kDecider, "\"isolated_row_temperature\": 2", "\"isolated_row_temperature\": \"2\""),
       "invalid type: string \"2\", expected f64 at line 4 column 58"},
      {edit(kDecider, ", \"open_ids\": []", ""), "missing field `open_ids` at line 6 column 75"},
      {edit(kDecider, "\"ids\": [7, 8]", "\"ids\": [7, -8]"),
       "invalid value: integer `-8`, expected u32 at line 6 column 62"},
      {edit(kGuard, "\"max_len\": 64, ", ""), "missing field `max_len` at line 8 column 1"},
      {edit(kGuard, "[[\"violence\"], [4]]", "[[\"violence\"]]"),
       "invalid length 1, expected struct CandidateSet with 2 elements at line 6 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_any(c.text), c.message) << c.text;
}

// An empty optional means the pair is served. The comparison is exact: the trailing space in "onnx
// " and the capital in "Vesk" both count as mismatches and are echoed as given. Passing true as
// the last argument changes "this engine" to "this runner" in the message.
TEST(EngineLayoutCheck, NamesWhatTheRunnerServes) {
  EXPECT_FALSE(check_engine_layout("onnx", "ruxa-pointer-v1", "ruxa-pointer-v1").has_value());
  EXPECT_EQ(check_engine_layout("onnx ", "ruxa-pointer-v1", "ruxa-pointer-v1"),
            "unsupported engine/layout onnx /ruxa-pointer-v1; this engine serves onnx/ruxa-pointer-v1");
  EXPECT_EQ(check_engine_layout("onnx", "Vesk-markers-v1", "vesk-markers-v1", true),
            "unsupported engine/layout onnx/Vesk-markers-v1; this runner serves onnx/vesk-markers-v1");
}

// Columns count from 1 and restart after a newline. An unexpected character is reported at its own
// column: in {"a" 1} the 1 is the sixth. At the end of the input the position is that of the last
// character read, so "[" gives column 1. A literal cut short, such as nul, counts as end of input
// and not as a wrong word.
TEST(StrictJson, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    auto r = strict_json::parse(c.text);
    EXPECT_EQ(error_of(r), c.message) << c.text;
  }
}

// Integers keep full precision while they fit 64 bits: 2^64-1 is Unsigned and -2^63 is Signed, but
// 2^64 becomes a Float. An exponent makes a Float even when the value is whole. -0 reads as
// Unsigned. 1e-400 underflows quietly to zero, whereas 1e400 is an error.
TEST(StrictJson, NumberForms) {
  auto r = strict_json::parse(
      R"([18446744073709551615, -9223372036854775808, 18446744073709551616, 1e2, -0, 1e-400,
          "\ud83d\ude00\u00e9\/", "�"])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  using K = strict_json::Value::Kind;
  const auto& items = r->items;
  EXPECT_EQ(items[0].kind, K::Unsigned);
  EXPECT_EQ(items[0].unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(items[1].kind, K::Signed);
  EXPECT_EQ(items[2].kind, K::Float);
  EXPECT_EQ(items[2].float_value, 18446744073709551616.0);
  EXPECT_EQ(items[3].kind, K::Float);
  EXPECT_EQ(items[4].kind, K::Unsigned);
  EXPECT_EQ(items[5].float_value, 0.0);
  EXPECT_EQ(items[6].string, "\xF0\x9F\x98\x80\xC3\xA9/");
  // A replacement character in the text is valid UTF-8, unlike a stray byte.
  EXPECT_EQ(items[7].string, "\xEF\xBF\xBD");
}

TEST(StrictJson, RepeatedKeysAreKeptAndConvertLastWins) {
  auto r = strict_json::parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(r.ok());
  // Duplicates survive parsing so that a struct reader can still reject them; they collapse in
  // to_json, where the later value takes the earlier key's place.
  EXPECT_EQ(r->members.size(), 3u);
  EXPECT_EQ(strict_json::to_json(*r).dump(), R"({"a":3,"b":2})");

  // The same past the few keys that are looked through one by one, at any
  // depth.
  std::string many = "{";
  std::string converted = "{";
  // Builds 40 distinct keys next to the expected output. k0, k17 and k39 already carry their final
  // values there, because the members appended to the input below repeat those keys.
  for (int i = 0; i < 40; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":";
    many += key + std::to_string(i) + ",";
    converted += key + (i == 0 ? "[{\"n\":2}]" : i == 17 ? "\"x\"" : i == 39 ? "null" : std::to_string(i)) + ",";
  }
  many += R"("k17":"x","k0":[{"n":1,"n":2}],"k39":null,"k17":"x"})";
  // Turns the trailing comma into the closing brace.
  converted.back() = '}';
  // A repeated object is replaced whole, not merged: the first "a" disappears along with its "b".
  struct Case {
    std::string text, json;
  } cases[] = {
      {"{}", "{}"},
      {R"({"a":{"b":1,"b":{"c":1,"c":2}},"a":{"b":0}})", R"({"a":{"b":0}})"},
      {R"([{"x":1,"y":2,"x":3},{"x":4}])", R"([{"x":3,"y":2},{"x":4}])"},
      {many, converted},
  };
  for (const auto& c : cases) {
    auto v = strict_json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(strict_json::to_json(*v).dump(), c.json) << c.text;
  }
}

// A reader recursing once per bracket without a limit could exhaust the stack here. The limit
// stops it at the 128th bracket, long before the end of the text.
TEST(StrictJson, TwoMegabytesOfBracketsFailCleanly) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(error_of(strict_json::parse(deep)), "recursion limit exceeded at line 1 column 128");
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 400'000; ++i) s += "{\"a\":";
    return s;
  }();
  // rfind from position 0 is a prefix test, so the column is left open. An unexpected success
  // would give "<ok>" and fail.
  EXPECT_EQ(error_of(strict_json::parse(objects)).rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace mevaro_decision::config
