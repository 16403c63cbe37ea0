// Both compiled-in catalogs, their lookups and the installed status of the
// two model stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "config/connection.h"
#include "config/model_catalogs.h"
#include "decision/local/catalog.h"
#include "decision/local/model_store.h"
#include "local/models/catalog.h"
#include "local/models/store.h"
#include "model_storage/inventory.h"
#include "models_service/models_service.h"

namespace fs = std::filesystem;
using tovra::test::error_of;
using tovra::test::TempDir;
namespace lm = tovra::local::models;
namespace dl = tovra::decision::local;

namespace {

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
// Callers pass 64 for a SHA-256 digest and 40 for a revision.
bool is_hex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A file name that stays inside its folder and clear of the dot-named
// partial and lock files.
bool is_plain_file_name(const std::string& f) {
  // Refusing a leading dot also rules out "." and "..", so with no slash allowed the name cannot
  // lead out of its folder.
  return !f.empty() && f[0] != '.' && f.find('/') == std::string::npos && f.find('\0') == std::string::npos;
}

TEST(Catalogs, EveryEntryIsWellFormedAndUnique) {
  // The set of file names is shared by both loops below, because chat and decision files may sit
  // in one folder. The ids are kept in a separate set for each catalog, so the same id in both
  // would pass.
  std::set<std::string> ids, files;
  std::vector<std::string> unpinned;
  std::uint64_t total = 0;
  for (const lm::Manifest& m : lm::catalog()) {
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    EXPECT_TRUE(files.insert(m.file).second) << m.file;
    EXPECT_TRUE(is_plain_file_name(m.file)) << m.file;
    total += m.size;
    if (m.has_pinned_source()) {
      EXPECT_TRUE(is_hex(m.sha256, 64)) << m.id;
      EXPECT_TRUE(is_hex(m.revision, 40)) << m.id;
      // One slash exactly, as in an owner/name pair.
      EXPECT_EQ(std::count(m.repository.begin(), m.repository.end(), '/'), 1) << m.id;
    } else {
      // A row without a source pins nothing at all, never a partial source.
      EXPECT_EQ(m.repository + m.revision + m.sha256, "") << m.id;
      unpinned.push_back(m.id);
    }
  }
  EXPECT_EQ(lm::catalog().size(), 19u);
  // The sum pins the sizes of all chat rows at once, so adding a row or changing a size means
  // updating this number as well as the count above.
  EXPECT_EQ(total, 126'307'092'000u);
  // Vectors are compared in order, so moving these rows around in the catalog fails here too.
  EXPECT_EQ(unpinned, (std::vector<std::string>{"lumora-1.1-mini-q4_k_m", "qwopus3.8-27b-flash-q4_k_m",
                                                "hermes3-llama3.1-8b-q4_k_m"}));

  std::set<std::string> decision_ids;
  for (const dl::Manifest& m : dl::catalog()) {
    EXPECT_TRUE(decision_ids.insert(m.id).second) << m.id;
    EXPECT_TRUE(is_hex(m.revision, 40));
    std::uint64_t sum = 0;
    std::set<std::string> names;
    for (const dl::ModelFile& f : m.files) {
      EXPECT_TRUE(names.insert(f.file).second) << f.file;
      EXPECT_TRUE(files.insert(f.file).second) << f.file;  // no clash with chat files either
      EXPECT_TRUE(is_plain_file_name(f.file)) << f.file;
      EXPECT_TRUE(is_hex(f.sha256, 64)) << f.file;
      EXPECT_TRUE(f.url.empty() || f.url.starts_with("https://")) << f.url;
      sum += f.size;
    }
    // A decision model states its size apart from its files, and the two must be kept in step by
    // hand when a file changes.
    EXPECT_EQ(sum, m.size) << m.id;
  }
  EXPECT_EQ(dl::catalog().size(), 3u);
  // This has to be read before the call below, which fills the same inventory.
  EXPECT_EQ(tovra::model_storage::artifacts().size(), 0u);  // not yet installed into config
  tovra::models_service::install_catalogs();
  EXPECT_EQ(tovra::model_storage::artifacts().size(), 19u + 21u);
}

// An id must match in full, with its case and spaces. "Qwen3-4B-Q4_K_M" is the stem of a real file
// name, yet it is no id and is refused.
TEST(Catalogs, LookupsAreExact) {
  const lm::Manifest& q = lm::manifest("qwen3-4b-q4_k_m");
  EXPECT_EQ(q.name, "Qwen3 4B");
  EXPECT_EQ(q.size, 2'497'280'256u);
  EXPECT_EQ(q.file, "Qwen3-4B-Q4_K_M.gguf");
  EXPECT_EQ(lm::catalog().front().id, "lumora-1.1-mini-q4_k_m");
  EXPECT_EQ(lm::catalog().back().id, "mistral-nemo-12b-instruct-q4_k_m");
  EXPECT_EQ(error_of([] { lm::manifest(""); }), "Unknown Tovra local model: ");
  EXPECT_EQ(error_of([] { lm::manifest("Qwen3-4B-Q4_K_M"); }), "Unknown Tovra local model: Qwen3-4B-Q4_K_M");

  EXPECT_EQ(dl::manifest("vesk-en").engine, dl::Engine::Mevaro);
  const dl::Manifest& d = dl::manifest("dorvik-v3.1-0.6b-f16");
  EXPECT_EQ(d.engine, dl::Engine::Dorvik);
  EXPECT_EQ(d.entry_file, "dorvik-v3.1-0.6b-F16.gguf");
  // The id is echoed untrimmed, which is why the message has two spaces before it.
  EXPECT_EQ(error_of([] { dl::manifest(" vesk-en"); }), "Unknown local decision model:  vesk-en");
  EXPECT_EQ(error_of([] { dl::manifest("VESK-EN"); }), "Unknown local decision model: VESK-EN");
}

TEST(Catalogs, FirstUseFromManyThreadsSeesOneParse) {
  std::vector<const lm::Manifest*> seen(16);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own element of a vector that is already full size, so no lock is needed.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &lm::manifest("qwen3-8b-q4_k_m"); });
  for (auto& t : threads) t.join();
  // Addresses are compared, not contents: a second parse would give equal manifests at another
  // address.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// An empty string from error_of stands for success here. A repeated key and a text without
// "models" are refused, while an unknown key is skipped together with whatever is nested in it.
TEST(Catalogs, TheReadersRefuseBrokenTexts) {
  EXPECT_NE(error_of([] { lm::parse_catalog(R"({"models":[],"models":[]})"); }), "");
  EXPECT_NE(error_of([] { lm::parse_catalog(R"({"other":1})"); }), "");
  EXPECT_EQ(error_of([] { lm::parse_catalog(R"({"x":{"y":[1]},"models":[]})"); }), "");
  const std::string decision_file = R"({"file":"a","url":"","size":1,"sha256":"x"})";
  // Builds a one-model catalog. The extra text is spliced in after the revision, so it must be
  // empty or start with a comma; it can add a field or repeat one that is already there.
  auto model = [&](const std::string& extra, const std::string& file) {
    return R"({"models":[{"id":"m","name":"M","size":1,"revision":"r")" + extra + R"(,"files":[)" + file + "]}]}";
  };
  // No engine is given and "family" is unknown, yet the text is accepted. So are the revision "r"
  // and the digest "x": the reader does not check their form, which is left to the test of the
  // real entries above.
  EXPECT_EQ(error_of([&] { dl::parse_catalog(model(R"(,"family":"F")", decision_file)); }), "");
  tovra::test::expect_error_starting(error_of([&] { dl::parse_catalog(model(R"(,"engine":"onnx")", decision_file)); }),
                                     "unknown variant `onnx`, expected `mevaro` or `dorvik`");
  // The template already holds the id "m", so this adds a second one, and the repeat is an error
  // even though both are valid strings.
  tovra::test::expect_error_starting(error_of([&] { dl::parse_catalog(model(R"(,"id":"n")", decision_file)); }),
                                     "duplicate field `id`");
  // The url is present but empty, which is allowed; leaving a field out altogether is not.
  tovra::test::expect_error_starting(
      error_of([&] { dl::parse_catalog(model("", R"({"file":"a","url":"","size":1})")); }),
      "missing field `sha256`");
}

class Stores : public ::testing::Test {
 protected:
  // Writes a single byte, nowhere near the size in the catalog. The tests below still expect such
  // a file to count as installed, so status goes by the presence of the file and not by its size
  // or digest.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  TempDir dir_;
};

TEST_F(Stores, LocalStatusFollowsTheFilesAndTheirFolders) {
  lm::ModelStore store(dir_ / "models");
  // An entry in this map replaces the store's common folder for that one model; the others still
  // use "models".
  store.model_directories["qwen3-8b-q4_k_m"] = dir_ / "own";
  // An id that no catalog knows may stay in the map. It adds no row to the statuses, which remain
  // 19, but directory_for still answers for it.
  store.model_directories["not-in-catalog"] = dir_ / "elsewhere";
  touch(dir_ / "models/Qwen3-4B-Q4_K_M.gguf");
  touch(dir_ / "own/Qwen3-8B-Q4_K_M.gguf");
  fs::create_directories(dir_ / "models/Qwen3-1.7B-Q4_K_M.gguf");  // a folder in the file's place
  fs::create_symlink(dir_ / "models/Qwen3-4B-Q4_K_M.gguf", dir_ / "models/Qwen3-0.6B-Q4_K_M.gguf");

  const auto all = lm::statuses(store)["models"];
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(store.directory_for("not-in-catalog"), dir_ / "elsewhere");
  // Asking for one model gives the same shape as asking for all, a "models" array, here with a
  // single element.
  auto entry = [&](const std::string& id) { return lm::status(store, id)["models"][0]; };
  // Comparing the dumped text checks the order of the keys as well as the values.
  EXPECT_EQ(entry("qwen3-4b-q4_k_m").dump(),
            tovra::json::Value::parse(R"({"id":"qwen3-4b-q4_k_m","name":"Qwen3 4B","size":2497280256,"installed":true,)"
                                      R"("path":")" + (dir_ / "models/Qwen3-4B-Q4_K_M.gguf").string() +
                                      R"(","directory":")" + (dir_ / "models").string() + R"("})")
                .dump());
  EXPECT_EQ(entry("qwen3-8b-q4_k_m")["path"], (dir_ / "own/Qwen3-8B-Q4_K_M.gguf").string());
  EXPECT_EQ(entry("qwen3-0.6b-q4_k_m")["installed"], true);  // a link to a file counts here
  EXPECT_EQ(entry("qwen3-1.7b-q4_k_m")["installed"], false);
  // The path is null while the file is absent, so a caller never gets the place where it would be.
  // installed_path throws in the same case.
  EXPECT_EQ(entry("qwen3-1.7b-q4_k_m")["path"], nullptr);
  EXPECT_EQ(lm::installed_path(store, "qwen3-0.6b-q4_k_m"), dir_ / "models/Qwen3-0.6B-Q4_K_M.gguf");
  EXPECT_EQ(error_of([&] { lm::installed_path(store, "qwen3-1.7b-q4_k_m"); }),
            "Qwen3 1.7B is not installed. Choose it in the chat model picker or open Models → Local Models to "
            "download it.");
  EXPECT_EQ(error_of([&] { lm::status(store, "nope"); }), "Unknown Tovra local model: nope");
}

TEST_F(Stores, ADecisionModelIsInstalledOnlyWithEveryFile) {
  dl::ModelStore store(dir_ / "models");
  const dl::Manifest& vesk = dl::manifest("vesk-en");
  // Touches every file but the last. Writing i + 1 < size keeps the unsigned arithmetic from
  // wrapping around, as size - 1 would on an empty list.
  for (size_t i = 0; i + 1 < vesk.files.size(); ++i) touch(dir_ / "models" / vesk.files[i].file);
  EXPECT_FALSE(dl::is_installed(store, vesk));
  auto s = dl::model_statuses(store, "vesk-en")["models"][0];
  EXPECT_EQ(s["path"], nullptr);
  // The folder is reported even when the model is incomplete; only the path depends on the files.
  EXPECT_EQ(s["directory"], (dir_ / "models").string());
  EXPECT_EQ(error_of([&] { dl::installed_directory(store, "vesk-en"); }),
            "Vesk English (Experimental) (vesk-en) is not installed. Download it through the owning app's Models → "
            "+ → Provider → Mevaro.");
  touch(dir_ / "models" / vesk.files.back().file);
  // The last file completes the set, and the path now names a file in the folder, whereas
  // installed_directory gives the folder itself.
  EXPECT_EQ(dl::model_statuses(store, "vesk-en")["models"][0]["path"], (dir_ / "models/vesk-en.onnx").string());
  EXPECT_EQ(dl::installed_directory(store, "vesk-en"), dir_ / "models");

  const dl::Manifest& dorvik = dl::manifest("dorvik-v3.1-0.6b-f16");
  for (const auto& f : dorvik.files) touch(dir_ / "dorvik" / f.file);
  store.model_directories[dorvik.id] = dir_ / "dorvik";
  // For this model the path is the manifest's entry_file joined to the folder from the map, not to
  // the common one.
  EXPECT_EQ(dl::model_statuses(store, dorvik.id)["models"][0]["path"],
            (dir_ / "dorvik/dorvik-v3.1-0.6b-F16.gguf").string());
  // Without an id every decision model is listed, installed or not.
  EXPECT_EQ(dl::model_statuses(store, std::nullopt)["models"].size(), 3u);
  EXPECT_EQ(error_of([&] { dl::model_statuses(store, "x"); }), "Unknown local decision model: x");
}

TEST_F(Stores, AConnectionOfTheLocalKindIsCheckedAgainstTheRealCatalog) {
  // Validation looks the model up in what this call installs, so it has to come first. The first
  // test makes the same call, so within one process this may be the second time.
  tovra::models_service::install_catalogs();
  tovra::config::Connection c;
  c.id = tovra::Uuid::random_v4();
  c.name = "Local";
  c.provider = tovra::config::ProviderKind::kTovra;
  c.model_id = "qwen3-4b-q4_k_m";
  EXPECT_EQ(error_of([&] { c.validate(); }), "");
  // The start of a real id is not enough; the lookup needs the whole of it.
  c.model_id = "qwen3-4b";
  EXPECT_EQ(error_of([&] { c.validate(); }), "Unknown Tovra local model: qwen3-4b");
}

}  // namespace
