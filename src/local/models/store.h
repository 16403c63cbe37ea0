// Where each local chat model lives, and which models are installed.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/model_locations/model_locations.h"
#include "support/json.h"

namespace tovra::local::models {

// A default model folder plus per-model folders that override it. A plain
// value: copy it freely and share it read-only between threads. Ids in the
// map need not be catalog ids.
struct ModelStore {
  std::filesystem::path directory;
  config::ModelDirectories model_directories;

  // A store over `folder` with no per-model folders.
  explicit ModelStore(std::filesystem::path folder) : directory(std::move(folder)) {}

  // The configured store: config::models_dir() and config::model_directories().
  // Throws the first of their errors.
  static ModelStore configured();

  // The same store with its per-model folders replaced by `directories`.
  ModelStore with_model_directories(config::ModelDirectories directories) const;

  // The map's folder for `id`, else `directory`. Never fails; does not
  // consult the catalog or the disk.
  const std::filesystem::path& directory_for(std::string_view id) const;
};

// The path of the installed file of model `id`: its catalog file inside
// directory_for(id), which must be a regular file (links followed). Throws
// "Unknown Tovra local model: {id}" or "{name} is not installed. Choose it in
// the chat model picker or open Models → Local Models to download it.".
std::filesystem::path installed_path(const ModelStore& store, std::string_view id);

// {"models":[status]} for one model: "id", "name", "size", "installed",
// "path" (null unless installed), "directory". Throws the unknown-model
// error, or "path contains invalid UTF-8 characters" for a folder with no
// text form. Looks at the disk once, without locks.
json::Value status(const ModelStore& store, std::string_view id);

// {"models":[...]} with the status of every catalog model in catalog order.
// A missing or unreadable file is simply not installed; the only error is a
// folder with no UTF-8 text form.
json::Value statuses(const ModelStore& store);

// statuses() of ModelStore::configured(), or the error of configured().
json::Value list();

}  // namespace tovra::local::models
