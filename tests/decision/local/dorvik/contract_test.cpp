#include "decision/local/dorvik/contract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/dorvik_model.h"
#include "common/error_of.h"
#include "common/temp_dir.h"
#include "decision/local/dorvik/prompt.h"
#include "support/error.h"
#include "support/json.h"
#include "support/sha256.h"

namespace tovra::decision::local::dorvik {
namespace {

using test::error_of;

json::Value pinned_contract() { return test::dorvik_contract(); }

class DorvikContract : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) { std::ofstream(dir / name, std::ios::binary) << bytes; }
  // Writes the file and lists it in the manifest with its true size and digest.
  void add(const std::string& name, const std::string& bytes) {
    write(name, bytes);
    manifest.files.push_back({name, "", bytes.size(), sha256_hex(bytes)});
  }
  void contract(const std::string& text) { write(std::string(kServingContract), text); }
  std::string verify() {
    return error_of([&] { verify_contract(manifest, dir.path()); });
  }

  test::TempDir dir;
  Manifest manifest;
};

TEST_F(DorvikContract, PinnedFilesAndContractPass) {
  // No files at all leads straight to the contract.
  contract(pinned_contract().dump());
  EXPECT_EQ(verify(), "");
  // Further keys are ignored; white space may follow.
  json::Value more = pinned_contract();
  more["extra"] = {1, 2};
  contract(more.dump(2) + "\n\t\r ");
  add("dorvik.tokenizer.json", "tokens");
  add("model.gguf", "weights");
  EXPECT_EQ(verify(), "");
}

TEST_F(DorvikContract, ArtifactChecks) {
  contract(pinned_contract().dump());
  add("a.json", "alpha");
  add("model.gguf", "weights");
  add("b.GGUF", "upper case is hashed");
  ASSERT_EQ(verify(), "");

  // A GGUF is only measured: the right size with other bytes passes.
  write("model.gguf", "WEIGHTS");
  EXPECT_EQ(verify(), "");
  write("model.gguf", "weights!");
  EXPECT_EQ(verify(), "Dorvik artifact has an invalid size: model.gguf");
  write("model.gguf", "weights");

  // One changed byte of any other file, upper-case ".GGUF" included.
  write("b.GGUF", "upper case is hashes");
  EXPECT_EQ(verify(), "Dorvik artifact failed its pinned checksum: b.GGUF");
  write("b.GGUF", "upper case is hashed");
  write("a.json", "alphA");
  EXPECT_EQ(verify(), "Dorvik artifact failed its pinned checksum: a.json");
  write("a.json", "alpha");

  // An upper-case digest never matches.
  std::string upper = manifest.files[0].sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::swap(manifest.files[0].sha256, upper);
  EXPECT_EQ(verify(), "Dorvik artifact failed its pinned checksum: a.json");
  std::swap(manifest.files[0].sha256, upper);

  // A missing file is the system's error; files are checked before the
  // contract, which is broken here too.
  contract("[]");
  std::filesystem::remove(dir / "b.GGUF");
  EXPECT_EQ(verify(), "No such file or directory (os error 2)");
}

TEST_F(DorvikContract, AFileThatGrowsAfterItsSizeCheckFailsOnSize) {
  // /proc files report size 0 but read as text: the size check passes and
  // the read must stop at the checked size instead of hashing what follows.
  contract(pinned_contract().dump());
  std::filesystem::create_symlink("/proc/self/status", dir / "grown.json");
  manifest.files.push_back({"grown.json", "", 0, sha256_hex("")});
  EXPECT_EQ(verify(), "Dorvik artifact has an invalid size: grown.json");
}

TEST_F(DorvikContract, ContractComparison) {
  const std::string adapter = "Dorvik serving contract does not match the pinned adapter.";
  const std::string incomplete = "Dorvik serving vocabulary is incomplete.";
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"schema", [](json::Value& c) { c["schema_version"] = "dorvik-decision-prompt-v3-stable-slots "; }, adapter},
      {"assignment", [](json::Value& c) { c["decision_token_assignment"] = "Presented_slot"; }, adapter},
      {"float choices", [](json::Value& c) { c["max_runtime_choices"] = 255.0; }, adapter},
      {"null index", [](json::Value& c) { c["null_token_index"] = 254; }, adapter},
      {"thinking null", [](json::Value& c) { c["decision_prompt_enable_thinking"] = nullptr; }, adapter},
      {"thinking absent", [](json::Value& c) { c.erase("decision_prompt_enable_thinking"); }, adapter},
      {"thinking zero", [](json::Value& c) { c["decision_prompt_enable_thinking"] = 0; }, adapter},
      {"top-level array", [](json::Value& c) { c = json::Value::array({c}); }, adapter},
      {"255 tokens", [](json::Value& c) { c["decision_tokens"].erase(255); }, incomplete},
      {"257 tokens", [](json::Value& c) { c["decision_tokens"].push_back("<|decision_256|>"); }, incomplete},
      {"ids absent", [](json::Value& c) { c.erase("decision_token_ids"); }, incomplete},
      {"token 7 unpadded", [](json::Value& c) { c["decision_tokens"][7] = "<|decision_7|>"; },
       "Dorvik serving token mapping differs at slot 7."},
      {"id 7 float", [](json::Value& c) { c["decision_token_ids"][7] = 151676.0; },
       "Dorvik serving token mapping differs at slot 7."},
      {"id 200 negative", [](json::Value& c) { c["decision_token_ids"][200] = -151869; },
       "Dorvik serving token mapping differs at slot 200."},
      {"token 0 not a string", [](json::Value& c) { c["decision_tokens"][0] = 151669; },
       "Dorvik serving token mapping differs at slot 0."},
  };
  for (const Case& c : cases) {
    json::Value v = pinned_contract();
    c.change(v);
    contract(v.dump());
    EXPECT_EQ(verify(), c.error) << c.name;
  }
  // 2.55e2 and 255.0 as written text are floats too.
  std::string text = pinned_contract().dump();
  text.replace(text.find("\"null_token_index\":255"), 22, "\"null_token_index\":2.55e2");
  contract(text);
  EXPECT_EQ(verify(), adapter);
}

TEST_F(DorvikContract, ContractReadingErrors) {
  EXPECT_EQ(verify(), "No such file or directory (os error 2)");
  contract(pinned_contract().dump() + " {}");
  EXPECT_EQ(verify().substr(0, 19), "trailing characters");
  contract("");
  EXPECT_NE(verify(), "");
}

}  // namespace
}  // namespace tovra::decision::local::dorvik
