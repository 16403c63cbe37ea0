#include "local/models/store.h"

#include <system_error>

#include "local/models/catalog.h"
#include "support/error.h"
#include "support/paths.h"

namespace tovra::local::models {

namespace {

// A regular file, following links; any error counts as absent.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

json::Value status_of(const ModelStore& store, const Manifest& m) {
  const std::filesystem::path& folder = store.directory_for(m.id);
  const std::filesystem::path path = folder / m.file;
  const bool installed = regular_file(path);
  json::Value s = json::Value::object();
  s["id"] = m.id;
  s["name"] = m.name;
  s["size"] = m.size;
  s["installed"] = installed;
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
  if (!regular_file(path))
    throw Error(m.name +
                " is not installed. Choose it in the chat model picker or open Models → Local Models to download it.");
  return path;
}

json::Value status(const ModelStore& store, std::string_view id) {
  json::Value models = json::Value::array();
  models.push_back(status_of(store, manifest(id)));
  return wrap(std::move(models));
}

json::Value statuses(const ModelStore& store) {
  json::Value models = json::Value::array();
  for (const Manifest& m : catalog()) models.push_back(status_of(store, m));
  return wrap(std::move(models));
}

json::Value list() { return statuses(ModelStore::configured()); }

}  // namespace tovra::local::models
