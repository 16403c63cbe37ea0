#include "model_storage/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "config/model_locations/model_locations.h"
#include "config/storage.h"
#include "model_storage/disk.h"
#include "model_storage/locks.h"
#include "rt/cancel.h"
#include "rt/fd.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/uuid.h"

namespace tovra::model_storage {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUseLock = ".tovra-storage-use.lock";
constexpr std::string_view kCopySuffix = ".tovra-move.partial";

fs::path canonical_blocking(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) throw Error(os_error_text(ec.value()));
  return resolved;
}

fs::path canonical_form(const fs::path& path) {
  return disk::run(path, [path] { return canonical_blocking(path); });
}

// The current folder as the comparisons see it: resolved when it exists.
fs::path resolved_current(const fs::path& current) {
  return disk::run(current, [current] {
    struct stat st{};
    return ::stat(current.c_str(), &st) == 0 ? canonical_blocking(current) : current;
  });
}

// Creates, syncs and removes a fresh file in `folder`, so that a folder the
// user cannot write to fails before anything else happens. One job: left
// behind, it still removes its file.
void probe_writable(const fs::path& folder) {
  disk::run(folder, [folder] {
    const fs::path probe = folder / (".tovra-write-check-" + Uuid::random_v4().to_string());
    rt::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) throw Error(os_error_text(errno));
    struct Remove {
      const fs::path& path;
      ~Remove() { ::unlink(path.c_str()); }
    } remove{probe};
    paths::fsync_file(fd.get());
  });
}

// The moved file, opened read-only and locked exclusively, so that no model
// is loaded from it and no loaded model loses it while it moves.
Lock lock_for_move(const fs::path& file) {
  return disk::run(file.parent_path(), [file]() -> Lock {
    int fd;
    do fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(os_error_text(errno));
    constexpr const char* kBusy = "Model storage is in use. Stop affected local models, then try again.";
    std::optional<paths::FileLock> held =
        with_context(kBusy, [&] { return paths::FileLock::try_lock(fd, paths::FileLock::Mode::Exclusive); });
    if (!held) throw Error(kBusy, {os_error_text(EWOULDBLOCK)});
    return Lock(file.parent_path(), std::move(*held));
  });
}

// Removes ".{file}.{uuid}.tovra-move.partial" copies of the files about to
// move: a move killed while copying leaves its copy target behind, and
// nobody else writes these names while the folder's use lock is held
// exclusively. Errors are ignored; what stays only takes space.
void remove_stale_copies(const fs::path& folder, const std::map<std::string, Artifact>& move_set) {
  disk::run(folder, [folder, move_set] {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      constexpr std::size_t kUuid = 36;
      if (!name.starts_with('.') || !name.ends_with(kCopySuffix)) continue;
      const std::string_view middle = std::string_view(name).substr(1, name.size() - 1 - kCopySuffix.size());
      if (middle.size() < kUuid + 2 || middle[middle.size() - kUuid - 1] != '.') continue;
      if (!Uuid::parse(middle.substr(middle.size() - kUuid))) continue;
      if (!move_set.contains(std::string(middle.substr(0, middle.size() - kUuid - 1)))) continue;
      ::unlink(it->path().c_str());
    }
  });
}

// The one immediate transaction that switches the setting: the storage
// folder, a location row for every model present in the current folder
// (the new folder when moving, the current one when keeping), and no row
// left naming the current folder for a model that has no file there.
void save_change(const fs::path& data_folder, const fs::path& target, const fs::path& here, bool move_models,
                 const std::vector<Artifact>& present, const config::ModelDirectories& snapshot) {
  namespace locations = config::model_locations;
  config::in_transaction(locations::storage(data_folder), [target, here, move_models, present,
                                                           snapshot](state::Database& tx) {
    if (!text::is_utf8(target.native())) throw Error("Choose a folder with a Unicode path.");
    locations::upsert_storage_directory(tx, target.native());
    std::set<std::string> ids;
    for (const Artifact& a : present) ids.insert(a.model_id);
    const std::string& folder = (move_models ? target : here).native();
    for (const std::string& id : ids) {
      if (!text::is_utf8(folder)) throw Error("Invalid folder path");
      locations::upsert_location(tx, id, folder);
    }
    for (const auto& [id, stored] : snapshot)
      if (paths::same_path(stored.native(), here.native()) && !ids.contains(id)) locations::delete_location(tx, id);
  });
}

}  // namespace

Info change_directory(const fs::path& data_folder, const fs::path& default_folder, const fs::path& requested,
                      const fs::path& previous, const std::vector<Artifact>& list, bool move_models,
                      const MoveEvents& events, const ChunkWriter& write) {
  if (!requested.is_absolute() ||
      !disk::run(requested, [requested] {
        std::error_code ec;
        return fs::is_directory(requested, ec);
      }))
    throw Error("Choose an existing folder for model storage.");
  const Lock settings = lock(data_folder / "model-storage.lock", LockMode::Exclusive);
  const fs::path current = directory(data_folder, default_folder);
  if (!paths::same_path(current.native(), previous.native()))
    throw Error("Model storage changed in another window. Choose the folder again.");
  const fs::path target = canonical_form(requested);
  const fs::path here = resolved_current(current);
  if (paths::same_path(here.native(), target.native())) return info(data_folder, default_folder, list);
  if (paths::starts_with(here.native(), target.native()) || paths::starts_with(target.native(), here.native()))
    throw Error("Choose a folder that is not inside, or a parent of, the current model folder.");
  probe_writable(target);

  const config::ModelDirectories snapshot = config::ModelLocationStore::create(data_folder).load();
  const std::vector<Artifact> present = inventory(here, snapshot, list);
  const bool moving = move_models && !present.empty();
  std::vector<Lock> held;
  if (moving) {
    held.push_back(lock(here / kUseLock, LockMode::Exclusive));
    held.push_back(lock(target / kUseLock, LockMode::Exclusive));
    // One lock per file: a second exclusive lock on a file this call holds
    // already would refuse the move against itself.
    std::set<std::string> locked;
    for (const Artifact& a : present)
      if (locked.insert(a.file).second) held.push_back(lock_for_move(here / a.file));
  }

  std::map<std::string, Artifact> move_set;
  std::uint64_t total = 0;
  for (const Artifact& a : present)
    if (move_set.emplace(a.file, a).second) total += a.size;

  if (move_models) {
    if (moving) remove_stale_copies(target, move_set);
    if (disk::run(target, [target] { return paths::free_space(target); }) < space_needed(target, move_set))
      throw Error("There isn't enough space in the selected folder to move these models.");
    std::uint64_t completed = 0;
    for (const auto& [name, artifact] : move_set) {
      copy_verified(here, target, artifact, completed, total, events, write);
      completed += artifact.size;
    }
  }

  // Every copy is in place: from here the change runs to its end, whoever
  // aborts it, so the setting never lags behind the removals.
  const rt::CancelScope finish(rt::CancelToken::root());
  if (moving) disk::run(target, [target] { paths::fsync_dir(target); });
  save_change(data_folder, target, here, move_models, present, snapshot);
  bool kept_originals = false;
  if (move_models)
    kept_originals = disk::run(here, [here, move_set] {
      bool kept = false;
      for (const auto& [name, artifact] : move_set)
        if (::unlink((here / name).c_str()) != 0) kept = true;
      return kept;
    });

  Info result = info(data_folder, default_folder, list);
  if (kept_originals)
    result.warning =
        "Model storage changed successfully. Some original files could not be removed; copies remain in the previous "
        "folder.";
  return result;
}

}  // namespace tovra::model_storage
