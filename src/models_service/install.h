// Installing catalog models: every file fetched, verified and put in place
// by install_file, with progress reported through a ProgressSink.
#pragma once

#include <string>
#include <string_view>

#include "decision/local/model_store.h"
#include "local/models/catalog.h"
#include "local/models/store.h"
#include "models_service/download.h"
#include "models_service/progress.h"

namespace tovra::models_service {

// "https://{host}/{repository}/resolve/{revision}/{file}".
std::string chat_model_url(const local::models::Manifest& manifest, const DownloadSettings& settings);

// Installs chat model `id` into store.directory_for(id), reporting file
// events. Throws "Unknown Tovra local model: {id}", "This build has no pinned
// download source for {name}, so it cannot be installed." (only when the
// file is missing and would have to be downloaded), or the errors of
// install_file. Remembers no folder.
void install_local_model(const local::models::ModelStore& store, std::string_view id, const ProgressSink& sink,
                         const DownloadSettings& settings);

// Installs every file of decision model `id` in catalog order into
// store.directory_for(id), reporting model events and a final "ready"
// event. The first failing file ends the install; files installed before it
// stay. Throws "Unknown local decision model: {id}", the no-pinned-source
// error (at the first missing file of a model without a pinned source), or
// the errors of install_file. Remembers no folder.
void install_decision_model(const decision::local::ModelStore& store, std::string_view id, const ProgressSink& sink,
                            const DownloadSettings& settings);

}  // namespace tovra::models_service
