#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "config/model_locations/model_locations.h"
#include "local/models/catalog.h"
#include "model_storage/inventory.h"
#include "model_storage/locks.h"
#include "models_service/models_service.h"

namespace fs = std::filesystem;
namespace st = tovra::model_storage;
using tovra::test::error_of;
using tovra::test::TempDir;
using tovra::test::write_file;

namespace {

const std::string kInUse(st::kInUse);

TEST(Locks, SharedUsesCoexistAndKeepAMoveOut) {
  TempDir dir;
  auto a = st::use_directory(dir / "m");
  auto b = st::use_directory(dir / "m");
  EXPECT_EQ(error_of([&] { st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive); }), kInUse);
  a.release();
  EXPECT_EQ(error_of([&] { st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive); }), kInUse);
  b.release();
  auto move = st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive);
  EXPECT_EQ(error_of([&] { st::use_directory(dir / "m"); }), kInUse);
}

TEST(Locks, SettingsLockCreatesTheDataFolderAndConflictsWithAChange) {
  TempDir dir;
  auto install = st::read_settings(dir / "new/data");
  EXPECT_TRUE(fs::exists(dir / "new/data/model-storage.lock"));
  EXPECT_EQ(error_of([&] { st::lock(dir / "new/data/model-storage.lock", st::LockMode::Exclusive); }), kInUse);
  EXPECT_EQ(error_of([] { st::lock("model-storage.lock", st::LockMode::Shared); }), "Missing model storage folder");
}

TEST(Locks, ModelFilesAreOpenedUnderSharedLocks) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { st::use_file(dir / "missing.gguf"); }), "Could not open the local model file.");
  write_file(dir / "a.gguf", "a");
  write_file(dir / "b.gguf", "b");
  fs::permissions(dir / "b.gguf", fs::perms::owner_read);  // read-only files open too
  auto held = st::lock_model_files(dir.path(), {"a.gguf", "b.gguf"});
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(error_of([&] { st::lock(dir / "a.gguf", st::LockMode::Exclusive); }), kInUse);
  held.clear();
  auto move = st::lock(dir / "b.gguf", st::LockMode::Exclusive);
  EXPECT_EQ(error_of([&] { st::lock_model_files(dir.path(), {"a.gguf", "b.gguf"}); }),
            "Model storage is being moved. Retry after the move finishes.");
  // The first file was released when the second failed.
  EXPECT_EQ(error_of([&] { st::lock(dir / "a.gguf", st::LockMode::Exclusive); }), "");
}

TEST(Publish, NeverReplacesAndPartialCleansUp) {
  TempDir dir;
  write_file(dir / "source", "new");
  write_file(dir / "target", "old");
  EXPECT_NE(error_of([&] { st::publish(dir / "source", dir / "target"); }), "");
  {
    std::ifstream in(dir / "target");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
  }
  EXPECT_TRUE(fs::exists(dir / "source"));
  const auto folder = tovra::model_storage::disk::open_folder(dir.path());
  {
    st::Partial guard(dir.path(), folder, "source");
  }
  EXPECT_FALSE(fs::exists(dir / "source"));
  { st::Partial nothing(dir.path(), folder, "never-made"); }
}

class Inventory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovra::models_service::install_catalogs(); }
  TempDir dir_;
  const tovra::local::models::Manifest& qwen = tovra::local::models::manifest("qwen3-4b-q4_k_m");
};

TEST_F(Inventory, ListsOnlyCatalogFilesOfThisFolder) {
  const fs::path models = dir_ / "models";
  write_file(models / qwen.file, "weights");
  write_file(models / "vesk-en.json", "{}");
  write_file(models / "unrelated.gguf", "x");
  auto found = st::inventory(models, {}, st::artifacts());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].model_id, "qwen3-4b-q4_k_m");
  EXPECT_EQ(found[1].model_id, "vesk-en");

  // A model remembered elsewhere is not counted here; the same folder in
  // another spelling (trailing slash, a link to it) is.
  EXPECT_EQ(st::inventory(models, {{qwen.id, dir_ / "other"}}, st::artifacts()).size(), 1u);
  EXPECT_EQ(st::inventory(models, {{qwen.id, models.string() + "/"}}, st::artifacts()).size(), 2u);
  fs::create_directory_symlink(models, dir_ / "alias");
  EXPECT_EQ(st::inventory(models, {{qwen.id, dir_ / "alias"}}, st::artifacts()).size(), 2u);
}

TEST_F(Inventory, ALinkedModelFileIsRefused) {
  const fs::path models = dir_ / "models";
  write_file(dir_ / "real.gguf", "weights");
  fs::create_directories(models);
  fs::create_symlink(dir_ / "real.gguf", models / qwen.file);
  EXPECT_EQ(error_of([&] { st::inventory(models, {}, st::artifacts()); }),
            "Model storage contains a linked or non-file model: " + qwen.file);
}

TEST_F(Inventory, InfoSummarisesTheStorageFolder) {
  const fs::path data = dir_ / "data", models = dir_ / "models";
  st::Info empty = st::info(data, models, st::artifacts());
  EXPECT_EQ(empty.to_json().dump(), R"({"directory":")" + models.string() + R"(","modelCount":0,"bytes":0})");
  write_file(models / qwen.file, "1234567");
  write_file(models / "vesk-en.json", "12");
  write_file(models / "vesk-en.onnx", "123");
  st::Info info = st::info(data, models, st::artifacts());
  EXPECT_EQ(info.model_count, 2u);
  EXPECT_EQ(info.bytes, 12u);
  EXPECT_EQ(error_of([&] { st::info(data, "relative", st::artifacts()); }),
            "The saved model storage folder is invalid. Choose a folder in Settings.");
}

TEST_F(Inventory, SpaceNeededCountsWhatTheTargetLacks) {
  std::map<std::string, st::Artifact> by_file;
  for (const auto& a : st::artifacts())
    if (a.model_id == "vesk-en") by_file[a.file] = a;
  const fs::path target = dir_ / "target";
  fs::create_directories(target);
  std::uint64_t all = 0;
  for (const auto& [name, a] : by_file) all += a.size;
  EXPECT_EQ(st::space_needed(target, by_file), all);
  for (const auto& [name, a] : by_file) write_file(target / name, "");
  EXPECT_EQ(st::space_needed(target, by_file), 0u);
  fs::remove(target / "vesk-en.json");
  fs::create_symlink(target / "gone", target / "vesk-en.json");  // dangling: missing
  EXPECT_EQ(st::space_needed(target, by_file), 478u);
}

}  // namespace
