// A Dorvik model end to end through `tovra decide`: a tiny scripted GGUF
// installed with its serving contract in a temporary model folder, pinned by
// a test catalog, scored in the one-shot decision harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dorvik_model.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "decision/local/dorvik/prompt.h"
#include "decision/local/dorvik/scoring.h"
#include "decision/request.h"
#include "main/exec_helper.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
namespace dorvik = tovra::decision::local::dorvik;
using tovra::json::Value;

const std::string kRequest =
    R"({"state":{"ticket":"Printer on floor 3 is jammed"},"model":"dorvik-v3.1-0.6b-f16","questions":{)"
    R"("urgent":{"type":"noul","instructions":"The ticket needs action today."},)"
    R"("route":{"type":"choice","instructions":"Which team handles this?","criteria":{"billing":{"scope":"refunds","tier":1},"shipping":{"scope":"carriers","tier":2},"support":{"scope":"everything else","tier":1}}},)"
    R"("level":{"type":"score","instructions":"How urgent?","criteria":["low","medium","high"]}}})";

class DorvikDecide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    // The test build under the two names, in a folder of its own: the
    // client starts the harness beside its own executable.
    fs::create_directories(bin());
    fs::copy_file(TOVRA_TEST_BUILD, bin() / "tovra");
    fs::create_symlink("tovra", bin() / "tovra-decision-harness");
    const std::string gguf = tovra::test::make_gguf(dir_.path(), "dorvik.gguf", tovra::test::dorvik_gguf_flags(dir_.path()));
    ASSERT_FALSE(gguf.empty());
    manifest_ = tovra::test::install_dorvik(models(), gguf);
    std::ofstream(dir_ / "catalog.json") << tovra::test::dorvik_catalog_text(manifest_);
    auto added = tovra({"add-provider", "--name", "Local", "--provider", "mevaro", "--model", manifest_.id});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path models() const { return dir_ / "models"; }
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + models().string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.dorvik",
            "TOVRA_TEST_DECISION_CATALOG=" + (dir_ / "catalog.json").string()};
  }
  tovra::test::Exec tovra(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"tovra"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovra::test::exec_path((bin() / "tovra").string(), argv, input, env());
  }

  tovra::test::TempDir dir_;
  tovra::decision::local::Manifest manifest_;
  static tovra::test::SecretServiceSandbox* sandbox_;
};

tovra::test::SecretServiceSandbox* DorvikDecide::sandbox_ = nullptr;

TEST_F(DorvikDecide, DecideAnswersFromTheSlotLogits) {
  auto r = tovra({"decide", "--connection", "Local"}, kRequest);
  ASSERT_EQ(r.status, 0) << r.err;
  const Value response = tovra::json::parse(r.out);
  EXPECT_EQ(response.at("model"), "dorvik-v3.1-0.6b-f16@977dd19615ca452899988d03c1c4f7e29bdda3e5");
  EXPECT_EQ(response.at("usage").at("output_tokens"), 0);
  EXPECT_GT(response.at("usage").at("input_tokens").get<std::uint64_t>(), 300u);

  // What the scorer makes of the scripted logits of each question's slots.
  for (const auto& q : dorvik::compile(tovra::decision::DecisionRequest::from_json_text(kRequest))) {
    std::vector<float> logits;
    for (std::size_t s = 0; s < q.candidates.size(); ++s) logits.push_back(tovra::test::dorvik_slot_logit(s));
    const Value want = dorvik::answer(q, logits).to_value();
    const Value& got = response.at("answers").at(q.id);
    EXPECT_EQ(got.at("type"), want.at("type")) << q.id;
    for (const char* key : {"noul", "score", "confidence"}) {
      if (want.contains(key)) {
        EXPECT_NEAR(got.at(key).get<double>(), want.at(key).get<double>(), 1e-5) << q.id << " " << key;
      }
    }
    if (want.contains("probabilities")) {
      for (const auto& [name, p] : want.at("probabilities").items())
        EXPECT_NEAR(got.at("probabilities").at(name).get<double>(), p.get<double>(), 1e-5) << q.id << " " << name;
    }
    EXPECT_EQ(got.value("choice", Value()), want.value("choice", Value()));
    EXPECT_EQ(got.value("legend", Value()), want.value("legend", Value()));
  }
}

TEST_F(DorvikDecide, NonFiniteSlotLogitsAreInvalidSlotLogits) {
  auto flags = tovra::test::dorvik_gguf_flags(dir_.path());
  flags.push_back("--nan-logits");
  const std::string gguf = tovra::test::make_gguf(dir_.path(), "dorvik-nan.gguf", flags);
  ASSERT_FALSE(gguf.empty());
  manifest_ = tovra::test::install_dorvik(models(), gguf);
  std::ofstream(dir_ / "catalog.json") << tovra::test::dorvik_catalog_text(manifest_);
  auto r = tovra({"decide", "--connection", "Local"}, kRequest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovra: Dorvik returned invalid decision slot logits.\n");
}

TEST_F(DorvikDecide, ADamagedInstallationIsReported) {
  std::string tokenizer;
  {
    std::ifstream in(models() / "dorvik-v3.1-0.6b.tokenizer.json", std::ios::binary);
    tokenizer.assign(std::istreambuf_iterator<char>(in), {});
  }
  tokenizer[0] = tokenizer[0] == ' ' ? '\t' : ' ';
  std::ofstream(models() / "dorvik-v3.1-0.6b.tokenizer.json", std::ios::binary) << tokenizer;
  auto r = tovra({"decide", "--connection", "Local"}, kRequest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovra: Dorvik artifact failed its pinned checksum: dorvik-v3.1-0.6b.tokenizer.json\n");

  fs::remove(models() / "dorvik-v3.1-0.6b.NOTICE");
  r = tovra({"decide", "--connection", "Local"}, kRequest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tovra: Dorvik 3.1 0.6B F16 (Experimental) (dorvik-v3.1-0.6b-f16) is not installed. Download it through "
            "the owning app's Models → + → Provider → Mevaro.\n");
}

}  // namespace
