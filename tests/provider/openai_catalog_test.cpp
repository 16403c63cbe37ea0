/*
 * Checks the OpenAI model catalog in two ways: the bundled document as shipped, and small
 * documents built here to reach each parsing and validation rule. The first tests go through
 * OPENAI_CATALOG and openai_metadata, which share one loaded catalog. The last one passes text
 * straight to openai_catalog and compares the error, if there is one. Its documents come from
 * document(), which wraps the members of a single model "m" in the surrounding sections.
 */
#include "provider/openai_catalog.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/error_of.h"
#include "support/json_write.h"

namespace tovra::provider {
namespace {

using test::error_of;
using Texts = std::vector<std::string>;

TEST(OpenAICatalog, TheBundledDocumentIsCompiledInAndReadsAsShipped) {
  const std::string_view doc = bundled_catalog_document();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_TRUE(std::all_of(doc.begin(), doc.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // Pretty-printed with two spaces, exactly as its own layout.
  const json::Value value = json::parse(doc);
  // Writing the parsed value again must give the same bytes, so an edit of the document has to
  // keep the two-space layout and the final newline.
  EXPECT_EQ(json::dump_pretty(value) + "\n", doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // The order counts too: a section that is added, renamed or moved has to be changed here as
  // well.
  EXPECT_EQ(keys, (Texts{"schema_version", "catalog_version", "generated_at", "minimum_pvy_version",
                         "verification_contract", "providers", "model_info", "reviewed_openai"}));

  const OpenAIModelCatalog& catalog = OPENAI_CATALOG.get();
  EXPECT_EQ(catalog.schemaVersion, 1u);
  EXPECT_EQ(catalog.revision, 1u);
  // The six profiles below name 2, 6, 11, 3, 5 and 5 ids, which also makes 32. A model added to
  // the document therefore has to be added to a profile too.
  EXPECT_EQ(catalog.models.size(), 32u);
  for (const auto& [id, m] : catalog.models) {
    EXPECT_EQ(m.status, OpenAIModelStatus::active) << id;
    EXPECT_EQ(m.defaultSpeed, "standard") << id;
    EXPECT_FALSE(m.displayName.empty()) << id;
  }
  // A group of models with the same capabilities. The lists are compared in order, and no
  // reasoning value means the model has no default.
  struct Profile {
    std::vector<std::string> ids;
    Texts efforts, speeds;
    std::optional<std::string> reasoning;
  };
  const Texts all_speeds{"standard", "priority", "flex"};
  const Profile profiles[] = {
      {{"gpt-6.1-sol", "gpt-6-astra"}, {"low", "medium", "high", "xhigh", "max"}, all_speeds, "medium"},
      {{"gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6"},
       {"none", "low", "medium", "high", "xhigh", "max"}, all_speeds, "medium"},
      {{"gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.1", "gpt-5.2", "gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano",
        "gpt-5.5", "o3", "o4-mini"},
       {"low", "medium", "high"}, all_speeds, "medium"},
      {{"o1", "o1-mini", "o3-mini"}, {"low", "medium", "high"}, {"standard"}, "medium"},
      {{"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4o", "gpt-4o-mini"}, {}, {"standard", "priority"}, std::nullopt},
      {{"gpt-5-pro", "gpt-5.2-pro", "gpt-5.4-pro", "gpt-5.5-pro", "gpt-5-chat-latest"}, {}, {"standard"}, std::nullopt},
  };
  std::size_t listed = 0;
  for (const auto& p : profiles) {
    for (const auto& id : p.ids) {
      SCOPED_TRACE(id);
      const OpenAIModelMetadata* m = openai_metadata(id);
      // Ends the test on an unknown id, since the next lines read through the pointer.
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->reasoningEfforts, p.efforts);
      EXPECT_EQ(m->speeds, p.speeds);
      EXPECT_EQ(m->defaultReasoning, p.reasoning);
      ++listed;
    }
  }
  EXPECT_EQ(listed, 32u);
  EXPECT_EQ(openai_metadata("gpt-5-mini")->displayName, "GPT-5 Mini");
  EXPECT_EQ(openai_metadata("o3-mini")->displayName, "o3-mini");
  // Lookups are exact.
  EXPECT_EQ(openai_metadata("GPT-5"), nullptr);
  // Neither case nor surrounding spaces are adjusted before the lookup.
  EXPECT_EQ(openai_metadata(" gpt-5"), nullptr);
}

TEST(OpenAICatalog, LoadsOnceAndIsSharedBetweenThreads) {
  std::vector<const OpenAIModelCatalog*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot and the vector does not grow meanwhile, so the slots need no
  // lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &OPENAI_CATALOG.get(); });
  // The slots are read only after all threads have ended.
  for (auto& t : threads) t.join();
  // Equal addresses show that the threads got one object, not equal copies.
  for (const auto* c : seen) EXPECT_EQ(c, &OPENAI_CATALOG.get());
  EXPECT_EQ(openai_metadata("gpt-5"), openai_metadata("gpt-5"));
}

// A catalog document with one model whose members are `model` (an object's
// inner text), under a section with `section` before "models".
std::string document(const std::string& model, const std::string& section = R"("schemaVersion":1,"revision":1,)") {
  // The members "other" and "reviewedAt" are unknown to the reader and must be skipped. The
  // section text has to end with a comma, because reviewedAt follows it directly.
  return R"({"other":[1],"reviewed_openai":{)" + section + R"("reviewedAt":"2026-01-01","models":{"m":{)" + model +
         "}}}}";
}

// A valid model without its braces, so a case can append a member, such as a second speeds. Its
// defaults occur in its own lists, and the unknown source is ignored.
const std::string kGood =
    R"("displayName":"M","reasoningEfforts":["low","high"],"speeds":["standard","flex"],"status":"active",)"
    R"("defaultReasoning":"low","defaultSpeed":"standard","source":"x")";

// Also valid, with no efforts and so a null default. As the earlier of two entries for one id, it
// shows by its name "Old" if the wrong one was kept.
const std::string kOther =
    R"("displayName":"Old","reasoningEfforts":[],"speeds":["standard"],"status":"active",)"
    R"("defaultReasoning":null,"defaultSpeed":"standard")";

TEST(OpenAICatalog, ReadsAndChecksDocuments) {
  const std::string unsupported = "Unsupported or empty OpenAI model catalog";
  // This one message covers more than defaults: an empty display name, an unknown effort or speed,
  // and an empty speeds list give it as well.
  const std::string defaults = "Model defaults must be supported capabilities";
  struct Case {
    std::string doc;
    // Empty when the document is accepted, otherwise the start of the expected message.
    std::string error;
  };
  // A struct may also come as an array in field order, so [1,5,{...}] reads as schema version 1,
  // revision 5 and the models. A defaultReasoning left out is an error, while null is accepted if
  // there are no efforts: ["low"] with null fails, and so does [] with "low". Listing "ultra" and
  // making it the default does not help, because the effort itself is unknown. A field given twice
  // is an error, unlike a model id given twice. Without the reviewed_openai section the value
  // reads as null.
  const Case cases[] = {
      {document(kGood), ""},
      {document(R"("displayName":"M","reasoningEfforts":[],"speeds":["priority"],"status":{"retired":null},)"
                R"("defaultReasoning":null,"defaultSpeed":"priority")"),
       ""},
      {R"({"reviewed_openai":[1,5,{"m":["M",[],["standard"],"deprecated",null,"standard"]}]})", ""},
      // A repeated model id keeps the last entry.
      {R"({"reviewed_openai":{"schemaVersion":1,"revision":1,"models":{"m":{)" + kOther + "},\"m\":{" + kGood + "}}}}", ""},
      {document(R"("displayName":"M","reasoningEfforts":["low"],"speeds":["standard"],"status":"active","defaultSpeed":"standard")"),
       "missing field `defaultReasoning`"},
      {document(R"("displayName":"M","reasoningEfforts":["low"],"speeds":["standard"],"status":"active",)"
                R"("defaultReasoning":null,"defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":[],"speeds":["standard"],"status":"active",)"
                R"("defaultReasoning":"low","defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":["low"],"speeds":["standard","turbo"],"status":"active",)"
                R"("defaultReasoning":"low","defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":["low"],"speeds":["standard"],"status":"active",)"
                R"("defaultReasoning":"low","defaultSpeed":"priority")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":["ultra"],"speeds":["standard"],"status":"active",)"
                R"("defaultReasoning":"ultra","defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"","reasoningEfforts":[],"speeds":["standard"],"status":"active",)"
                R"("defaultReasoning":null,"defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":[],"speeds":[],"status":"active",)"
                R"("defaultReasoning":null,"defaultSpeed":"standard")"),
       defaults},
      {document(R"("displayName":"M","reasoningEfforts":[],"speeds":["standard"],"status":"preview",)"
                R"("defaultReasoning":null,"defaultSpeed":"standard")"),
       "unknown variant `preview`, expected one of `active`, `deprecated`, `retired`"},
      {document(R"("displayName":"M","reasoningEfforts":[],"speeds":["standard"],"status":3,)"
                R"("defaultReasoning":null,"defaultSpeed":"standard")"),
       "invalid type: integer `3`, expected string or map"},
      {document(kGood + R"(,"speeds":["flex"])"), "duplicate field `speeds`"},
      {document(kGood, R"("schemaVersion":2,"revision":1,)"), unsupported},
      {document(kGood, R"("schemaVersion":1,"revision":0,)"), unsupported},
      {document(kGood, R"("schemaVersion":1.0,"revision":1,)"), "invalid type: floating point `1.0`, expected u32"},
      {document(kGood, R"("schemaVersion":1,"revision":-1,)"), "invalid value: integer `-1`, expected u64"},
      {R"({"reviewed_openai":{"schemaVersion":1,"revision":1,"models":{}}})", unsupported},
      {R"({"reviewed_openai":{"schemaVersion":1,"revision":1,"models":[]}})", "invalid type: sequence, expected a map"},
      {R"({"reviewed_openai":[1,1]})", "invalid length 2, expected struct OpenAIModelCatalog with 3 elements"},
      {R"({"reviewed_openai":{"schemaVersion":1,"revision":1,"models":{"m":"x"}}})",
       "invalid type: string \"x\", expected struct OpenAIModelMetadata"},
      {R"({"catalog":1})", "invalid type: null, expected struct OpenAIModelCatalog"},
      {R"({"reviewed_openai":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string error = error_of([&] { openai_catalog(c.doc); });
    // Handled apart, because an empty prefix would match any error.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Only the start is compared, so text that follows the message is left open; on a mismatch
      // the whole error is printed.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
  // Acceptance alone does not show what was read, so the values are checked here: the efforts keep
  // their order from the document.
  const auto catalog = openai_catalog(document(kGood));
  EXPECT_EQ(catalog.models.at("m").reasoningEfforts, (Texts{"low", "high"}));
  // The entry named "Old" comes first and "M" second, so "M" shows that the later one replaced it.
  EXPECT_EQ(openai_catalog(R"({"reviewed_openai":{"schemaVersion":1,"revision":1,"models":{"m":{)" + kOther +
                           "},\"m\":{" + kGood + "}}}}")
                .models.at("m")
                .displayName,
            "M");
}

}  // namespace
}  // namespace tovra::provider
