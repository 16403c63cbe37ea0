// Pointing the model storage setting at another folder, moving the installed
// model files there or pinning them where they are.
#pragma once

#include <filesystem>
#include <vector>

#include "model_storage/copy.h"
#include "model_storage/inventory.h"

namespace tovra::model_storage {

// Changes the storage folder of the model-locations database in
// `data_folder` (whose current folder falls back to `default_folder`) to
// `requested`, provided the current folder still is `previous` (compared by
// component). With `move_models`, every file of `list` present in the
// current folder gets a verified copy in the new folder (copy_verified, one
// event per chunk to `events`), the new locations are committed in one
// immediate transaction after the new folder has been synced, and only then
// are the originals removed. Without it, the setting changes and every model
// present in the current folder is pinned there by a location row. In both
// modes a location row naming the current folder for a model with no file
// there is deleted. Returns the Info of the storage folder afterwards; its
// warning tells that some originals could not be removed.
//
// Holds "model-storage.lock" exclusively for the whole call and, when files
// are moved, both folders' use locks and every moved file exclusively, all
// without waiting: a busy lock fails at once with the lock's message, a
// model file in use with "Model storage is in use. Stop affected local
// models, then try again.". Nothing in the database changes before every
// copy is in place; a failure or cancellation while copying leaves the
// copies published so far, removes the one in work and changes no setting,
// so running the same change again finishes it. Only the copying waits
// cancellably; once it is done the change runs to its end. Copy targets
// left behind by a killed earlier move of these files are removed first.
// `write` replaces write(2) for the copies (a test seam).
Info change_directory(const std::filesystem::path& data_folder, const std::filesystem::path& default_folder,
                      const std::filesystem::path& requested, const std::filesystem::path& previous,
                      const std::vector<Artifact>& list, bool move_models, const MoveEvents& events,
                      const ChunkWriter& write = {});

}  // namespace tovra::model_storage
