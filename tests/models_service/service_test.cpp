// The list and install arms of the models service: how they read their
// params, which store they choose, and what local model lists show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "models_service/models_service.h"

namespace fs = std::filesystem;
namespace ms = tovra::models_service;
using tovra::json::Value;
using tovra::test::error_of;
using tovra::test::TempDir;

namespace {

// Fixture whose only member is a temporary folder, new for each test. Requests go through fails()
// or answer(), and both build a service of their own, so what one request leaves for the next has
// to pass through the files under dir_.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ms::install_catalogs(); }

  // Both model stores share the "models" folder, while the registry and the remembered locations
  // share "data". The paths stay the same within a test, so a second call opens what an earlier
  // one wrote.
  ms::ModelsService service() const {
    return ms::ModelsService{tovra::config::CredentialStore("com.tovra.app.test"),
                             tovra::local::models::ModelStore(dir_ / "models"),
                             tovra::decision::local::ModelStore(dir_ / "models"),
                             tovra::config::RegistryStore::create(dir_ / "data"),
                             tovra::config::ModelLocationStore::create(dir_ / "data")};
  }

  // The params are parsed inside the lambda, so text that is not valid JSON would also come back
  // as an error message, not end the test.
  std::string fails(const std::string& method, const std::string& params) const {
    return error_of([&] { ms::handle_request(service(), method, Value::parse(params), [](Value) {}); });
  }
  // Folds the forms of a reply into one Value: no reply becomes the string "declined", a
  // ready-made line of text is parsed back, and a Value is returned as it is.
  Value answer(const std::string& method, const std::string& params) const {
    auto v = ms::handle_request(service(), method, Value::parse(params), [](Value) {});
    if (!v) return Value("declined");
    if (auto* text = std::get_if<tovra::json::LineText>(&*v)) return Value::parse(text->text);
    return std::get<Value>(*v);
  }

  TempDir dir_;
};

// A null directory and a missing one differ: null is refused as a bad folder, while {} passes the
// folder check and fails on the model.
TEST_F(Service, FolderAndModelParamsAreCheckedInOrder) {
  // A regular file, so its path is absolute and exists, yet is refused with the same message as a
  // relative path.
  std::ofstream(dir_ / "file") << "x";
  const std::string file = (dir_ / "file").string(), fresh = (dir_ / "not yet").string();
  struct Case {
    std::string params, local, decision;
  } cases[] = {
      {R"({"directory":null})", "Choose a model download folder.", "Choose a model download folder."},
      {R"({"directory":"rel/models","modelId":"x"})", "Choose an absolute folder path for the model download.",
       "Choose an absolute folder path for the model download."},
      {R"({"directory":")" + file + R"(","modelId":"x"})", "Choose an absolute folder path for the model download.",
       "Choose an absolute folder path for the model download."},
      {R"({"directory":")" + fresh + R"("})", "Choose a model for the download folder.",
       "Choose a model for the download folder."},
      {R"({})", "Choose a local model.", "Choose a local decision model."},
      {R"({"modelId":7})", "Choose a local model.", "Choose a local decision model."},
      {R"({"modelId":"x"})", "Unknown Tovra local model: x", "Unknown local decision model: x"},
  };
  // The second row breaks two rules, a relative folder and the unknown model x, and expects the
  // folder message, which pins the folder check ahead of the model lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(fails("localModels.install", c.params), c.local);
    EXPECT_EQ(fails("decisionModels.install", c.params), c.decision);
  }
  EXPECT_EQ(fails("localModels.list", R"({"directory":null})"), "Choose a model download folder.");
  // The request that named this folder had no model, so it had to fail before creating anything on
  // disk.
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Service, ListsUseTheExplicitFolderOrTheRememberedOnes) {
  const fs::path own = dir_ / "own";
  fs::create_directories(own);
  // One byte is enough: the list goes by the file being there under its catalog name, not by its
  // size or content.
  std::ofstream(own / "Qwen3-4B-Q4_K_M.gguf") << "x";
  Value one = answer("localModels.list", R"({"directory":")" + own.string() + R"(","modelId":"qwen3-4b-q4_k_m"})");
  ASSERT_EQ(one["models"].size(), 1u);
  EXPECT_EQ(one["models"][0]["installed"], true);
  EXPECT_EQ(answer("localModels.list", "null")["models"].size(), 19u);
  // The file in own is not seen here, since the request names no folder and none has been
  // remembered yet.
  EXPECT_EQ(answer("localModels.list", R"({"modelId":"qwen3-4b-q4_k_m"})")["models"][0]["installed"], false);
  // Stored through a temporary service that is gone after this statement; the next answer() finds
  // the folder through a new one.
  service().locations.remember("qwen3-4b-q4_k_m", own);
  Value remembered = answer("localModels.list", R"({"modelId":"qwen3-4b-q4_k_m"})")["models"][0];
  EXPECT_EQ(remembered["installed"], true);
  // The folder comes back in canonical form, so the expected path is resolved too, in case the
  // temporary folder is reached through a symlink.
  EXPECT_EQ(remembered["directory"], fs::canonical(own).string());
  EXPECT_EQ(answer("decisionModels.list", R"({"modelId":"ruxa-4b"})")["models"].size(), 1u);
  EXPECT_EQ(answer("decisionModels.list", "[]")["models"].size(), 3u);

  // A local connection lists only its installed models, never the network.
  Value listed = answer("models.list", R"({"connection":{"id":"3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f",)"
                                       R"("name":"L","provider":"tovra","modelId":"qwen3-4b-q4_k_m"}})");
  // Depends on the remember() call above: the model file lies in own, not in the service's default
  // folder.
  EXPECT_EQ(listed.dump(), R"({"models":[{"id":"qwen3-4b-q4_k_m","displayName":"Qwen3 4B"}]})");
  EXPECT_EQ(answer("models.list", R"({"connection":{"id":"3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f",)"
                                  R"("name":"D","provider":"mevaro","modelId":""}})")
                .dump(),
            R"({"models":[]})");
  EXPECT_EQ(fails("models.list", R"({"connection":"not an object"})"),
            "No provider selected. Add a connection in Models.");
}

TEST_F(Service, OnlyExactMethodNamesAreServed) {
  // Near misses by case, trailing space, missing part, prefix and suffix. With these params
  // localModels.list throws, so a loose match on it would not answer "declined".
  for (const char* method : {"localmodels.list", "localModels.list ", "localModels", "xlocalModels.install",
                             "decisionModels.List", "models.listing"})
    EXPECT_EQ(answer(method, R"({"directory":null})"), Value("declined")) << method;
}

}  // namespace
