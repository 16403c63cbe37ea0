/*
 * Checks which catalog models have their files on disk and turns that into status JSON or a folder
 * path. The status and folder functions share one installed check, and nothing here caches its
 * outcome, so an answer holds only for the moment of the call. A store received from another
 * process is checked for absolute folders before it is built.
 */
#include "decision/local/model_store.h"

#include <system_error>

#include "model_storage/disk.h"
#include "support/error.h"
#include "support/paths.h"

namespace tovra::decision::local {

namespace {

json::Value status_of(const ModelStore& store, const Manifest& m) {
  const std::filesystem::path& folder = store.directory_for(m.id);
  const bool installed = is_installed(store, m);
  json::Value s = json::Value::object();
  s["id"] = m.id;
  s["name"] = m.name;
  s["size"] = m.size;
  s["installed"] = installed;
  // Without an entry file the name comes from the id, so id "m1" gives "m1.onnx".
  if (installed)
    s["path"] = paths::utf8_text(folder / (m.entry_file ? *m.entry_file : m.id + ".onnx"));
  else
    s["path"] = nullptr;
  s["directory"] = paths::utf8_text(folder);
  return s;
}

}  // namespace

ModelStoreConfiguration ModelStore::configuration() const { return {directory, model_directories}; }

ModelStore ModelStore::from_configuration(ModelStoreConfiguration configuration) {
  // This must run before the moves below, which take the folders out of the configuration.
  require_absolute_directories(configuration);
  ModelStore store(std::move(configuration.directory));
  store.model_directories = std::move(configuration.model_directories);
  return store;
}

bool is_installed(const ModelStore& store, const Manifest& manifest) {
  const std::filesystem::path& folder = store.directory_for(manifest.id);
  std::vector<std::string> names;
  for (const ModelFile& f : manifest.files) names.push_back(f.file);
  for (bool present : model_storage::disk::regular_files(folder, std::move(names)))
    if (!present) return false;
  return true;
}

std::filesystem::path installed_directory(const ModelStore& store, std::string_view id) {
  // An unknown id throws here, before the folder is examined.
  const Manifest& m = manifest(id);
  if (!is_installed(store, m))
    throw Error(m.name + " (" + m.id +
                ") is not installed. Download it through the owning app's Models → + → Provider → Mevaro.");
  return store.directory_for(m.id);
}

json::Value model_statuses(const ModelStore& store, const std::optional<std::string>& id) {
  json::Value models = json::Value::array();
  if (id) {
    // One id still yields an array, so readers meet the same shape in both cases.
    models.push_back(status_of(store, manifest(*id)));
  } else {
    for (const Manifest& m : catalog()) models.push_back(status_of(store, m));
  }
  json::Value doc = json::Value::object();
  doc["models"] = std::move(models);
  return doc;
}

}  // namespace tovra::decision::local
