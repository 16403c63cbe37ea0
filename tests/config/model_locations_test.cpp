/*
 * Checks how the model download folders are saved, reloaded and refused, using a real store in a
 * temporary directory. Tests normally go through store_, and the last one also opens the same
 * database directly to plant a row and delete it again.
 */
#include "config/model_locations/model_locations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.h"
#include "test_support.h"

namespace tovra::config {
namespace {

using test::error_of;

class ModelLocationsTest : public ::testing::Test {
 protected:
  tovra::test::TempDir data_, models_;
  // Built from data_.path(), so data_ has to stay declared above it.
  ModelLocationStore store_ = ModelLocationStore::create(data_.path());
};

TEST_F(ModelLocationsTest, RememberResolvesLinksAndReplaces) {
  EXPECT_TRUE(store_.load().empty());
  std::filesystem::create_directories(models_ / "real");
  std::filesystem::create_directory_symlink(models_ / "real", models_ / "link");
  store_.remember("b-model", models_ / "link");
  // Saved second but expected first below, which shows that the result is ordered by model id and
  // not by insertion.
  store_.remember("a-model", models_.path());
  ModelDirectories dirs = store_.load();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs.begin()->first, "a-model");
  EXPECT_EQ(dirs.at("b-model"), std::filesystem::canonical(models_ / "real"));
  store_.remember("b-model", models_.path());
  EXPECT_EQ(store_.load().at("b-model"), std::filesystem::canonical(models_.path()));
}

TEST_F(ModelLocationsTest, RememberRefusals) {
  std::ofstream(models_ / "file").put('x');
  EXPECT_EQ(error_of([&] { store_.remember("m", models_ / "file"); }), "Choose a folder for the model download.");
  EXPECT_EQ(error_of([&] { store_.remember("m", models_ / "missing"); }), "Could not resolve the model download folder.");
  // The byte 0xff never occurs in valid UTF-8. The folder is really created, so the refusal comes
  // from its name and not from a missing path.
  std::filesystem::path odd = models_ / std::string("bad\xff");
  std::filesystem::create_directory(odd);
  EXPECT_EQ(error_of([&] { store_.remember("m", odd); }), "Choose a model folder with a valid Unicode path.");
  EXPECT_TRUE(store_.load().empty());
}

TEST_F(ModelLocationsTest, RelativeStoredFolderFailsEveryLoad) {
  {
    // The inner block ends this handle's lifetime before store_ reads the row.
    state::Database db = model_locations::database(data_.path());
    EXPECT_EQ(model_locations::upsert_location(db, "m", "relative/dir"), 1);
  }
  EXPECT_EQ(error_of([&] { store_.load(); }), "The saved model location is invalid. Choose a download folder again.");
  state::Database db = model_locations::database(data_.path());
  EXPECT_EQ(model_locations::delete_location(db, "m"), 1);
  EXPECT_EQ(model_locations::delete_location(db, "m"), 0);
  EXPECT_TRUE(store_.load().empty());
}

}  // namespace
}  // namespace tovra::config
