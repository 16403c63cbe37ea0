/*
 * Works out which catalog files a storage folder holds and how much room they take or would need.
 * The helpers ending in _blocking touch the disk directly and so belong inside a disk::run job;
 * inventory() and file_size() wrap one each, while info() combines both in a single job after it
 * has read the saved folder and the per-model locations.
 */
#include "model_storage/inventory.h"

#include <set>
#include <system_error>

#include "model_storage/disk.h"
#include "support/error.h"
#include "support/paths.h"

namespace tovra::model_storage {

namespace {

// canonical() fails for a path that does not exist; the path as given then stands in, so a missing
// folder can still be compared by its spelling.
std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

json::Value Info::to_json() const {
  json::Value v = json::Value::object();
  v["directory"] = paths::utf8_text(directory);
  v["modelCount"] = model_count;
  v["bytes"] = bytes;
  if (warning) v["warning"] = *warning;
  return v;
}

std::filesystem::path directory(const std::filesystem::path& data_folder, const std::filesystem::path& default_folder) {
  return config::model_locations::storage_directory(data_folder, default_folder);
}

std::vector<Artifact> artifacts() { return config::model_catalogs()->artifacts(); }

namespace {

std::vector<Artifact> inventory_blocking(const std::filesystem::path& folder, const config::ModelDirectories& locations,
                                         const std::vector<Artifact>& list) {
  const std::filesystem::path here = canonical_or_given(folder);
  std::vector<Artifact> present;
  for (const Artifact& a : list) {
    // A model with no remembered folder is looked for here. One remembered under a link to this
    // folder also counts as here, as both sides are resolved first.
    auto remembered = locations.find(a.model_id);
    if (remembered != locations.end() &&
        !paths::same_path(canonical_or_given(remembered->second).native(), here.native()))
      continue;
    std::error_code ec;
    // Does not follow links, so a link is seen as one and refused below instead of passing for its
    // target.
    const auto st = std::filesystem::symlink_status(folder / a.file, ec);
    if (ec) {
      // A missing file can show up as this error or as the not_found type below; both skip it.
      // Other errors end the whole inventory, so a partial list is never returned as complete.
      if (ec == std::errc::no_such_file_or_directory) continue;
      throw Error(os_error_text(ec.value()));
    }
    if (st.type() == std::filesystem::file_type::not_found) continue;
    if (st.type() != std::filesystem::file_type::regular)
      throw Error("Model storage contains a linked or non-file model: " + a.file);
    present.push_back(a);
  }
  return present;
}

std::uint64_t file_size_blocking(const std::filesystem::path& folder, std::string_view file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(folder / file, ec);
  // Must come before `size` is used: on failure file_size returns the largest value of its type,
  // which would wreck a total.
  if (ec) throw Error(os_error_text(ec.value()));
  return size;
}

}  // namespace

std::vector<Artifact> inventory(const std::filesystem::path& folder, const config::ModelDirectories& locations,
                                const std::vector<Artifact>& list) {
  return disk::run(folder, [folder, locations, list] { return inventory_blocking(folder, locations, list); });
}

Info info(const std::filesystem::path& data_folder, const std::filesystem::path& default_folder,
          const std::vector<Artifact>& list) {
  Info result;
  result.directory = directory(data_folder, default_folder);
  const config::ModelDirectories locations = config::ModelLocationStore::create(data_folder).load();
  // The inventory and its sizes are one job: one look at the folder.
  auto [model_count, bytes] = disk::run(result.directory, [folder = result.directory, locations, list] {
    std::set<std::string> models, files;
    std::uint64_t total = 0;
    for (const Artifact& a : inventory_blocking(folder, locations, list)) {
      models.insert(a.model_id);
      // A file shared by several models is counted once. Say model A has files of 100 and 50 bytes
      // and model B shares the 50-byte one: three artifacts give two models and 150 bytes.
      if (files.insert(a.file).second) total += file_size_blocking(folder, a.file);
    }
    return std::pair<std::uint64_t, std::uint64_t>(models.size(), total);
  });
  result.model_count = model_count;
  result.bytes = bytes;
  return result;
}

std::uint64_t space_needed(const std::filesystem::path& target, const std::map<std::string, Artifact>& by_file) {
  return disk::run(target, [target, by_file] {
    std::uint64_t needed = 0;
    for (const auto& [name, artifact] : by_file) {
      std::error_code ec;
      const auto st = std::filesystem::status(target / name, ec);
      // An error counts as absent, so a name that cannot be checked raises the estimate rather
      // than lowering it. With files of 100 and 50 bytes and only the second present, the result
      // is 100; a present file adds nothing, whatever its size.
      if (ec || st.type() == std::filesystem::file_type::not_found) needed += artifact.size;
    }
    return needed;
  });
}

std::uint64_t file_size(const std::filesystem::path& folder, std::string_view file) {
  // The view is copied into a string because the job may outlive the text it points to.
  return disk::run(folder, [folder, file = std::string(file)] { return file_size_blocking(folder, file); });
}

}  // namespace tovra::model_storage
