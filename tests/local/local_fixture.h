// Installed tiny models for the local-inference tests: a test catalog of
// scripted models, written into one model folder per test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/gguf_models.h"
#include "common/temp_dir.h"
#include "local/models/catalog.h"
#include "local/models/store.h"

namespace tovra::test {

struct LocalModel {
  std::string id;
  std::string file;
  bool disable_thinking;
  std::vector<std::string> flags;
};

// "tiny-hello" answers "Hello world"; "tiny-tool" calls list_files with
// {"path": "."}; "tiny-loop" repeats " la" until its limit; "tiny-missing"
// is in the catalog but not installed.
inline const std::vector<LocalModel>& local_models() {
  static const std::vector<LocalModel> models = [] {
    auto loop = qwen_chat_flags({" la", " di"});
    loop.push_back("--loop");
    return std::vector<LocalModel>{
        {"tiny-hello", "hello.gguf", false, qwen_chat_flags({"Hello", " world"})},
        {"tiny-tool", "tool.gguf", true,
         qwen_chat_flags({"<tool_call>", "\n{\"name\": \"list_files\", \"arguments\": {\"path\": \".\"}}\n",
                          "</tool_call>"})},
        {"tiny-loop", "loop.gguf", false, loop},
        {"tiny-missing", "missing.gguf", false, {}},
    };
  }();
  return models;
}

inline std::string local_catalog_text() {
  std::string models;
  for (const auto& m : local_models()) {
    if (!models.empty()) models += ",";
    models += "{\"id\":\"" + m.id + "\",\"name\":\"Tiny " + m.id + "\",\"family\":\"Tiny\",\"category\":\"llm\"," +
              "\"repository\":\"\",\"revision\":\"\",\"file\":\"" + m.file + "\",\"size\":1,\"sha256\":\"\"," +
              "\"architecture\":\"qwen2\",\"disable_thinking\":" + (m.disable_thinking ? "true" : "false") +
              ",\"memory_gb\":1,\"license_url\":\"\",\"repository_created\":\"2026-01-01\"}";
  }
  return "{\"verified_on\":\"2026-01-01\",\"models\":[" + models + "]}";
}

// Owns the model folder; removes it when the test program ends.
class LocalModelsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete dir;
    dir = nullptr;
  }
  static inline TempDir* dir = nullptr;
};
inline ::testing::Environment* const kLocalModelsEnvironment =
    ::testing::AddGlobalTestEnvironment(new LocalModelsEnvironment);

// The model folder with every installed model of local_models(), made once
// per process; the test catalog is in use from the first call on.
inline const std::filesystem::path& local_models_dir() {
  static std::once_flag once;
  std::call_once(once, [] {
    local::models::use_catalog_text(local_catalog_text());
    LocalModelsEnvironment::dir = new TempDir;
    for (const auto& m : local_models()) {
      if (!m.flags.empty()) make_gguf(LocalModelsEnvironment::dir->path(), m.file, m.flags);
    }
  });
  return LocalModelsEnvironment::dir->path();
}

inline local::models::ModelStore local_store() { return local::models::ModelStore(local_models_dir()); }

}  // namespace tovra::test
