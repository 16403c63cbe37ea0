// A default model folder plus per-model folders that override it: the part
// the chat and decision model stores share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "config/model_locations/model_locations.h"
#include "config/paths.h"

namespace tovra::model_storage {

// `Store` derives from ModelFolders<Store> and is constructible from its
// default folder. A plain value: copy it freely and share it read-only
// between threads. Ids in the map need not be catalog ids.
template <class Store>
struct ModelFolders {
  std::filesystem::path directory;
  config::ModelDirectories model_directories;  // by the bytes of the id

  // Folders over `folder` with no per-model folders.
  explicit ModelFolders(std::filesystem::path folder) : directory(std::move(folder)) {}

  // config::models_dir() and config::model_directories(), as given; throws
  // the first of their errors.
  static Store configured() {
    Store store(config::models_dir());
    store.model_directories = config::model_directories();
    return store;
  }

  // The same store with its per-model folders replaced by `directories`.
  Store with_model_directories(config::ModelDirectories directories) const {
    Store store(directory);
    store.model_directories = std::move(directories);
    return store;
  }

  // The map's folder for `id`, else `directory`. Never fails; does not
  // consult the catalog or the disk.
  const std::filesystem::path& directory_for(std::string_view id) const {
    auto it = model_directories.find(std::string(id));
    return it == model_directories.end() ? directory : it->second;
  }
};

}  // namespace tovra::model_storage
