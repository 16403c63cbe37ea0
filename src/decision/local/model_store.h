// Where each local decision model lives, and which are installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "decision/local/catalog.h"
#include "decision/local/model_store_configuration.h"
#include "model_storage/model_folders.h"
#include "support/json.h"

namespace tovra::decision::local {

// The decision models' folders (see model_storage::ModelFolders for
// configured(), with_model_directories() and directory_for()). A plain value;
// nothing here demands absolute paths (from_configuration does).
struct ModelStore : model_storage::ModelFolders<ModelStore> {
  using ModelFolders::ModelFolders;

  // The copy that travels to a decision harness.
  ModelStoreConfiguration configuration() const;

  // A store from a received copy. Throws "Local decision models require
  // absolute host-owned model directories." for a relative or empty folder
  // or a blank per-model id.
  static ModelStore from_configuration(ModelStoreConfiguration configuration);
};

// True when every file of `manifest` is a regular file (links followed) in
// directory_for(manifest.id); stops at the first one that is not. Sizes and
// digests are not compared.
bool is_installed(const ModelStore& store, const Manifest& manifest);

// The folder of installed model `id`. Throws "Unknown local decision model:
// {id}" or "{name} ({id}) is not installed. Download it through the owning
// app's Models → + → Provider → Mevaro.".
std::filesystem::path installed_directory(const ModelStore& store, std::string_view id);

// {"models":[...]} with "id", "name", "size", "installed", "path" (the entry
// file, else "{id}.onnx", in the model's folder; null unless installed) and
// "directory", for model `id` or, without one, for every catalog model in
// order. Throws the unknown-model error, or "path contains invalid UTF-8
// characters" for a folder with no text form.
json::Value model_statuses(const ModelStore& store, const std::optional<std::string>& id);

}  // namespace tovra::decision::local
