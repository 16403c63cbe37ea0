// Where each local chat model lives, and which models are installed.
#pragma once

#include <filesystem>
#include <string_view>

#include "model_storage/model_folders.h"
#include "support/json.h"

namespace tovra::local::models {

// The chat models' folders (see model_storage::ModelFolders for
// configured(), with_model_directories() and directory_for()).
struct ModelStore : model_storage::ModelFolders<ModelStore> {
  using ModelFolders::ModelFolders;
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
