// The model storage folder, the catalog files present in it and its summary.
// The file-system work runs as jobs of disk.h and the database work through
// config/storage.h: every wait is cancellable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_catalogs.h"
#include "config/model_locations/model_locations.h"
#include "support/json.h"

namespace tovra::model_storage {

// One file of one catalog model (chat or decision).
using Artifact = config::CatalogArtifact;

// The summary the app's storage settings show.
struct Info {
  std::filesystem::path directory;
  std::uint64_t model_count = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> warning;

  // {"directory","modelCount","bytes","warning"?}. Throws "path contains
  // invalid UTF-8 characters" for a directory with no text form.
  json::Value to_json() const;
};

// The saved storage folder of the model-locations database in `data_folder`
// (read afresh), else `default_folder`. Throws the database's errors, or
// "The saved model storage folder is invalid. Choose a folder in Settings."
// when the result is not absolute.
std::filesystem::path directory(const std::filesystem::path& data_folder, const std::filesystem::path& default_folder);

// Every file of both catalogs: the chat models in catalog order, then each
// decision model's files in its order. Empty until the catalogs have been
// installed into config::set_model_catalogs.
std::vector<Artifact> artifacts();

// The artifacts of `list` whose files are present in `folder`, in the given
// order. An artifact whose model has a remembered folder other than `folder`
// (compared canonically, by component) is skipped, and so is a missing file.
// Only the artifacts' names are looked at, never the folder's listing.
// Throws "Model storage contains a linked or non-file model: {file}" for a
// catalog name that is a link, folder or device, and the file system's other
// errors.
std::vector<Artifact> inventory(const std::filesystem::path& folder, const config::ModelDirectories& locations,
                                const std::vector<Artifact>& list);

// The Info of the current storage folder (no warning): the distinct models
// among its inventory and the on-disk size of their distinct files.
Info info(const std::filesystem::path& data_folder, const std::filesystem::path& default_folder,
          const std::vector<Artifact>& list);

// The catalog bytes a move into `target` would write: the sizes of the names
// that do not resolve there (links followed, so a dangling link counts).
std::uint64_t space_needed(const std::filesystem::path& target, const std::map<std::string, Artifact>& by_file);

// The size the file system reports for `folder`/`file`, links followed.
// Throws the file system's error.
std::uint64_t file_size(const std::filesystem::path& folder, std::string_view file);

}  // namespace tovra::model_storage
