// The per-model download folders and the chosen model storage folder, kept in
// model_locations.sqlite of the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/state/database.h"
#include "config/storage.h"

namespace tovra::config {

// Model id -> folder holding that model's files, ordered by model id.
using ModelDirectories = std::map<std::string, std::filesystem::path>;

// Remembers where each downloaded model lives. Copies share one storage
// handle; every call opens its own connection, so any thread may call.
class ModelLocationStore {
 public:
  explicit ModelLocationStore(std::shared_ptr<const ProviderStorage> storage)
      : storage_(std::move(storage)) {}
  // A store over model_locations.sqlite in `data_folder`.
  static ModelLocationStore create(std::filesystem::path data_folder);

  // Every remembered folder. Throws the database's errors, or "The saved
  // model location is invalid. Choose a download folder again." when a stored
  // folder is not absolute.
  ModelDirectories load() const;

  // Records `folder` (resolved to its canonical path) for `model_id`,
  // replacing an earlier folder. Throws "Could not resolve the model download
  // folder.", "Choose a folder for the model download.", "Choose a model
  // folder with a valid Unicode path." or "Could not save the model download
  // location. Retry the download to save its location." (SQLite cause); a
  // failure writes nothing.
  void remember(std::string_view model_id, const std::filesystem::path& folder) const;

 private:
  std::shared_ptr<const ProviderStorage> storage_;
};

// ModelLocationStore::load of the data folder of config::data_dir().
ModelDirectories model_directories();

namespace model_locations {

// model_locations.sqlite in `folder`, opened and verified; no transaction.
// Blocks in the file system: call it on a blocking worker, or go through
// storage() and with_database (config/storage.h).
state::Database database(const std::filesystem::path& folder);
// The storage of model_locations.sqlite in `folder`.
std::shared_ptr<const ProviderStorage> storage(const std::filesystem::path& folder);

// One statement each, no transaction of their own; they return the number of
// rows changed and throw the SQLite error.
std::int64_t upsert_location(state::Database& db, std::string_view model_id, std::string_view folder);
std::int64_t upsert_storage_directory(state::Database& db, std::string_view folder);
std::int64_t delete_location(state::Database& db, std::string_view model_id);

// The saved model storage folder of the database in `data_folder`, else
// `default_folder`. Throws the errors of opening the database, or "The saved
// model storage folder is invalid. Choose a folder in Settings." when the
// result is not absolute.
std::filesystem::path storage_directory(const std::filesystem::path& data_folder,
                                        const std::filesystem::path& default_folder);

}  // namespace model_locations

}  // namespace tovra::config
