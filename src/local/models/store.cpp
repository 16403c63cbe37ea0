/*
 * Joins the model catalog with the disk to tell which models are installed and where.
 * installed_path serves callers that need the file and throws without it, while the status
 * functions report absence as data. Both status forms share the same folder check and JSON shape,
 * so one model's answer is a list of length one.
 */
#include "local/models/store.h"

#include <map>
#include <system_error>
#include <vector>

#include "local/models/catalog.h"
#include "model_storage/disk.h"
#include "support/error.h"
#include "support/paths.h"

namespace tovra::local::models {

namespace {

// Whether each model's file is a regular file (links followed; any error
// counts as absent): one look per folder, however many models it holds.
std::vector<bool> installed(const ModelStore& store, const std::vector<const Manifest*>& list) {
  // Groups list positions by folder: if models 0 and 2 share folder A and model 1 is in B, the
  // groups are {0, 2} and {1}, and the disk is asked twice, not three times.
  std::map<std::filesystem::path, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < list.size(); ++i) by_folder[store.directory_for(list[i]->id)].push_back(i);
  std::vector<bool> found(list.size());
  for (const auto& [folder, indices] : by_folder) {
    std::vector<std::string> names;
    for (std::size_t i : indices) names.push_back(list[i]->file);
    const std::vector<bool> present = model_storage::disk::regular_files(folder, std::move(names));
    // present follows the order of names, so answer k belongs to list position indices[k].
    for (std::size_t k = 0; k < indices.size(); ++k) found[indices[k]] = present[k];
  }
  return found;
}

json::Value status_of(const ModelStore& store, const Manifest& m, bool installed) {
  const std::filesystem::path& folder = store.directory_for(m.id);
  const std::filesystem::path path = folder / m.file;
  json::Value s = json::Value::object();
  s["id"] = m.id;
  s["name"] = m.name;
  s["size"] = m.size;
  s["installed"] = installed;
  // path is null until the file is there; directory is given either way, so a caller can show
  // where the model would go.
  s["path"] = installed ? json::Value(paths::utf8_text(path)) : json::Value(nullptr);
  s["directory"] = paths::utf8_text(folder);
  return s;
}

json::Value wrap(json::Value models) {
  json::Value doc = json::Value::object();
  doc["models"] = std::move(models);
  return doc;
}

}  // namespace

std::filesystem::path installed_path(const ModelStore& store, std::string_view id) {
  const Manifest& m = manifest(id);
  std::filesystem::path path = store.directory_for(m.id) / m.file;
  // Tells only how the disk looked at this moment; the file is not kept open, so a later open can
  // still fail.
  if (!model_storage::disk::regular_file(path))
    throw Error(m.name +
                " is not installed. Choose it in the chat model picker or open Models → Local Models to download it.");
  return path;
}

json::Value status(const ModelStore& store, std::string_view id) {
  const Manifest& m = manifest(id);
  json::Value models = json::Value::array();
  models.push_back(status_of(store, m, installed(store, {&m})[0]));
  return wrap(std::move(models));
}

json::Value statuses(const ModelStore& store) {
  std::vector<const Manifest*> list;
  // The pointers stay valid because the catalog lives as long as the process.
  for (const Manifest& m : catalog()) list.push_back(&m);
  const std::vector<bool> found = installed(store, list);
  json::Value models = json::Value::array();
  for (std::size_t i = 0; i < list.size(); ++i) models.push_back(status_of(store, *list[i], found[i]));
  return wrap(std::move(models));
}

json::Value list() { return statuses(ModelStore::configured()); }

}  // namespace tovra::local::models
