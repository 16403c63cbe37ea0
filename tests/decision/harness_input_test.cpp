/*
 * Checks the whole path of a harness input: text is read with from_json_text, turned back into
 * text by to_json or write, and judged by validate. The tables splice small JSON fragments around
 * one fixed request, so each case differs in just the part it is about. Reading settles shape
 * alone (fields, types, lengths), while rules that tie the backend to the key and the model store
 * wait for validate. That last step also runs a replaceable store check which is kept outside the
 * input object, so a test that swaps it has to put the default back.
 */
#include "decision/harness_input.h"

#include <gtest/gtest.h>

#include "common/error_of.h"

#include <chrono>
#include <functional>
#include <string>

namespace tovra::decision {
namespace {

class HarnessInputTest : public ::testing::Test {};

using test::error_of;
using test::expect_error_starting;

// Spliced in as raw text; it holds exactly one question, which ReadsFieldsAndBackendVariants
// counts on.
const std::string kRequest = R"({"state":{},"model":"m","questions":{"q":{"type":"noul","instructions":"x"}}})";
// Both paths are absolute, so this store passes validate as well as reading.
const std::string kStore = R"({"directory":"/models","modelDirectories":{"vesk-en":"/a"}})";

// Joins text instead of building a JSON value, because a value could not hold the duplicate fields
// that some cases need. `rest` has to bring its own leading comma: with R"(,"apiKey":"k")" the
// result ends in ,"apiKey":"k"}.
std::string input(const std::string& backend, const std::string& rest = "") {
  return R"({"request":)" + kRequest + R"(,"backend":)" + backend + rest + "}";
}

TEST_F(HarnessInputTest, Reading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // The kind may stand after the endpoint. Extra backend fields are refused for quov but ignored
  // for mevaro. A backend may also be an array of its kind and then its fields, so ["quov"] lacks
  // an element while ["mevaro"] is complete. In the array form of the whole input the places are
  // request, backend, key and store: the store may be left off, but two elements are too few and a
  // fifth counts as trailing characters.
  const Case cases[] = {
      {input(R"({"kind":"quov"})"), ""},
      {input(R"({"kind":"quov","endpoint":null})", R"(,"apiKey":"k","modelStore":null)"), ""},
      {input(R"({"endpoint":"https://x","kind":"openai"})") + "\n", ""},
      {input(R"({"kind":"mevaro","endpoint":"x","other":[1]})", R"(,"modelStore":)" + kStore), ""},
      {input(R"({"kind":"quov"})", R"(,"extra":1)"),
       "unknown field `extra`, expected one of `request`, `backend`, `apiKey`, `modelStore`"},
      {input(R"({"kind":"quov"})", R"(,"apiKey":"a","apiKey":"a")"), "duplicate field `apiKey`"},
      {R"({"request":)" + kRequest + "}", "missing field `backend`"},
      {R"({"backend":{"kind":"quov"}})", "missing field `request`"},
      {input(R"({"kind":"quov","token":"x"})"), "unknown field `token`, expected `endpoint`"},
      {input(R"({"kind":"openai","endpoint":"a","endpoint":"b"})"), "duplicate field `endpoint`"},
      {input(R"({"kind":"quov","kind":"quov"})"), "duplicate field `kind`"},
      {input(R"({"endpoint":"x"})"), "missing field `kind`"},
      {input(R"({"kind":"Quov"})"), "unknown variant `Quov`, expected one of `quov`, `openai`, `mevaro`"},
      {input(R"({"kind":"quov","endpoint":5})"), "invalid type: integer `5`, expected a string"},
      {input(R"("quov")"), "invalid type: string \"quov\", expected internally tagged enum HarnessBackend"},
      {input(R"(["quov",null])"), ""},
      {input(R"(["quov"])"), "invalid length 0, expected struct variant HarnessBackend::Quov with 1 element"},
      {input(R"(["mevaro"])"), ""},
      // Model store configuration.
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"directory":"/m"})"), ""},
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"directory":"/m","x":1})"),
       "unknown field `x`, expected `directory` or `modelDirectories`"},
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"modelDirectories":{}})"), "missing field `directory`"},
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"directory":"/m","directory":"/m"})"),
       "duplicate field `directory`"},
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"directory":"/m","modelDirectories":{"a":1}})"),
       "invalid type: integer `1`, expected a string"},
      {input(R"({"kind":"mevaro"})", R"(,"modelStore":{"directory":"/m","modelDirectories":[]})"),
       "invalid type: sequence, expected a map"},
      // Array forms.
      {"[" + kRequest + R"(,{"kind":"quov"},null])", ""},
      {"[" + kRequest + R"(,{"kind":"mevaro"},null,)" + kStore + "]", ""},
      {"[" + kRequest + R"(,{"kind":"quov"}])", "invalid length 2, expected struct HarnessInput with 4 elements"},
      {"[" + kRequest + R"(,{"kind":"quov"},null,null,null])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct HarnessInput"},
      {R"({"request":{"state":1,"state":1,"model":"m","questions":{}},"backend":{"kind":"quov"}})",
       "duplicate field `state`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error_starting(error_of([&] { HarnessInput::from_json_text(c.text); }), c.error);
  }
}

TEST_F(HarnessInputTest, ReadsFieldsAndBackendVariants) {
  // The folder "a" is given twice on purpose. Folder names are map keys, not struct fields, so a
  // repeat is no error and the last one wins: "/x" and then "/a" leaves "/a", and two entries in
  // all.
  const auto in = HarnessInput::from_json_text(input(R"({"kind":"mevaro"})", R"(,"modelStore":)" + std::string(
      R"({"directory":"/m","modelDirectories":{"b":"/b","a":"/x","a":"/a"}})")));
  EXPECT_TRUE(std::holds_alternative<HarnessBackend::Mevaro>(in.backend.kind));
  EXPECT_FALSE(in.api_key);
  ASSERT_TRUE(in.model_store);
  EXPECT_EQ(in.model_store->directory, "/m");
  ASSERT_EQ(in.model_store->model_directories.size(), 2u);
  EXPECT_EQ(in.model_store->model_directories.at("a"), "/a");
  EXPECT_EQ(in.request.questions.size(), 1u);

  // An explicit null endpoint reads the same as a default-built Quov.
  const auto quov = HarnessInput::from_json_text(input(R"({"kind":"quov","endpoint":null})"));
  EXPECT_EQ(quov.backend, HarnessBackend{HarnessBackend::Quov{}});
  const auto openai = HarnessInput::from_json_text(input(R"({"kind":"openai","endpoint":"https://e"})"));
  EXPECT_EQ(openai.backend, HarnessBackend{HarnessBackend::Openai{"https://e"}});
}

TEST_F(HarnessInputTest, Writing) {
  HarnessInput in = HarnessInput::from_json_text(input(R"({"kind":"quov"})"));
  const std::string request = in.request.to_json();
  // An unset key is written as null, whereas an unset store is left out altogether.
  EXPECT_EQ(in.to_json(), R"({"request":)" + request + R"(,"backend":{"kind":"quov","endpoint":null},"apiKey":null})");

  in.backend.kind = HarnessBackend::Openai{"https://x/v1"};
  // An empty key is still a set key: it is written as "" and not null, and the round trip below
  // would fail if the two were mixed up.
  in.api_key = "";
  EXPECT_EQ(in.to_json(),
            R"({"request":)" + request + R"(,"backend":{"kind":"openai","endpoint":"https://x/v1"},"apiKey":""})");
  EXPECT_EQ(HarnessInput::from_json_text(in.to_json()), in);

  in.backend.kind = HarnessBackend::Mevaro{};
  in.api_key.reset();
  in.model_store = local::ModelStoreConfiguration{"/models", {}};
  // This kind has no endpoint member to write, and an empty folder map is still written as {}.
  EXPECT_EQ(in.to_json(), R"({"request":)" + request +
                              R"(,"backend":{"kind":"mevaro"},"apiKey":null,"modelStore":{"directory":"/models",)"
                              R"("modelDirectories":{}}})");
  EXPECT_EQ(HarnessInput::from_json_text(in.to_json()), in);

  in.model_store->model_directories = {{"z", "/z"}, {"a", "/a"}};
  // Folders come out sorted by name, whatever order they were put in.
  EXPECT_NE(in.to_json().find(R"("modelDirectories":{"a":"/a","z":"/z"})"), std::string::npos);

  // Very many folders are written at once (a lookup per member made this
  // take many seconds).
  std::string expected = R"("modelDirectories":{)";
  // Counting from 100'000 gives each of the 150,000 names six digits, so number order equals the
  // sorted text order and the expected text can be built in the same loop.
  for (int i = 100'000; i < 250'000; ++i) {
    in.model_store->model_directories.emplace("m" + std::to_string(i), "/d");
    expected += "\"m" + std::to_string(i) + "\":\"/d\",";
  }
  // Turns the comma after the last member into the brace that closes the map.
  expected.back() = '}';
  // "a" and "z" would sort before and after the "m" names and break up the expected run of text.
  in.model_store->model_directories.erase("a");
  in.model_store->model_directories.erase("z");
  const auto start = std::chrono::steady_clock::now();
  const std::string written = in.to_json();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The two added braces close modelStore and the whole input, which also shows that the map is
  // the last thing written.
  EXPECT_NE(written.find(expected + "}}"), std::string::npos);
  in.model_store->model_directories = {{"z", "/z"}, {"a", "/a"}};

  // A folder with no text form cannot be written.
  in.model_store->model_directories["b"] = std::string("/\xff");
  // Starts with content so that the test can tell an untouched string from one that was cleared or
  // half filled.
  std::string out = "kept";
  EXPECT_EQ(error_of([&] { in.write(out); }), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
}

// Each text here must read without error, since reading happens outside error_of; the table is
// about validate alone, and its messages are compared in full.
TEST_F(HarnessInputTest, Validate) {
  const std::string absolute = "Local decision models require absolute host-owned model directories.";
  // Makes the `rest` argument for input(), leading comma included; `dirs` is the raw members of
  // the folder map.
  const auto store = [](const std::string& directory, const std::string& dirs = "") {
    return R"(,"modelStore":{"directory":")" + directory + R"(","modelDirectories":{)" + dirs + "}}";
  };
  struct Case {
    std::string text;
    std::string error;  // "" when valid
  };
  // Cases with two things wrong pin the order of the checks. A mevaro input with a key but no
  // store reports the key, so the key is looked at before the store. An empty key counts as a key
  // here too. "/" and a trailing slash are fine, while an empty or relative path and a folder name
  // made of blanks share one message.
  const Case cases[] = {
      {input(R"({"kind":"quov"})"), ""},  // the key is checked when the backend is built
      {input(R"({"kind":"openai"})", R"(,"apiKey":"k")"), ""},
      {input(R"({"kind":"quov"})", store("/m")), "Remote decisions do not use a local modelStore."},
      {input(R"({"kind":"openai"})", store("/m")), "Remote decisions do not use a local modelStore."},
      {input(R"({"kind":"mevaro"})", store("/m")), ""},
      {input(R"({"kind":"mevaro"})", R"(,"apiKey":"")" + store("/m")), "Local decision models do not use an API key."},
      {input(R"({"kind":"mevaro"})"), "Local decisions require an explicit modelStore."},
      {input(R"({"kind":"mevaro"})", R"(,"apiKey":"k")"), "Local decision models do not use an API key."},
      {input(R"({"kind":"mevaro"})", store("")), absolute},
      {input(R"({"kind":"mevaro"})", store("models")), absolute},
      {input(R"({"kind":"mevaro"})", store("/")), ""},
      {input(R"({"kind":"mevaro"})", store("/m/", R"("vesk-en":"/a/")")), ""},
      {input(R"({"kind":"mevaro"})", store("/m", R"("vesk-en":"a")")), absolute},
      {input(R"({"kind":"mevaro"})", store("/m", R"("vesk-en":"")")), absolute},
      {input(R"({"kind":"mevaro"})", store("/m", R"("  ":"/a")")), absolute},
      // The request's own check comes first.
      {R"({"request":{"state":null,"model":"m","questions":{}},"backend":{"kind":"mevaro"}})",
       "Supply state and between 1 and 64 decision questions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto in = HarnessInput::from_json_text(c.text);
    EXPECT_EQ(error_of([&] { in.validate(); }), c.error);
  }
}

// A check refuses a store by throwing, and validate lets that error through unchanged.
void refuse_every_store(const local::ModelStoreConfiguration&) { throw Error("store refused"); }

TEST_F(HarnessInputTest, ModelStoreCheckCanBeReplaced) {
  const auto in = HarnessInput::from_json_text(input(R"({"kind":"mevaro"})", R"(,"modelStore":)" + kStore));
  EXPECT_EQ(error_of([&] { in.validate(); }), "");
  set_model_store_check(&refuse_every_store);
  EXPECT_EQ(error_of([&] { in.validate(); }), "store refused");
  // Null brings the default check back. The setting does not belong to `in`, so left in place it
  // would make later tests in the same process fail with "store refused". The expectations above
  // are non-fatal, so this line is reached even when one of them fails.
  set_model_store_check(nullptr);
  EXPECT_EQ(error_of([&] { in.validate(); }), "");
}

}  // namespace
}  // namespace tovra::decision
