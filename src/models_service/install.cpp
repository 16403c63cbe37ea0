/*
 * Turns catalog rows into DownloadTargets and runs install_file on them, wrapping its byte counts
 * into events for the caller's sink. A chat model is one file whose URL is built from the
 * settings' host, while a decision model is a list of files that carry their own URLs and are
 * installed one after another. A row without a pinned source is not refused up front: the error
 * travels inside the target, and install_file decides whether to throw it.
 */
#include "models_service/install.h"

#include <optional>

#include "support/error.h"

namespace tovra::models_service {

namespace {

// A catalog row whose source this build does not know cannot be fetched:
// there is nothing to check a download against. Its files that are already
// present still install.
std::optional<Error> no_pinned_source(bool pinned, const std::string& name) {
  if (pinned) return std::nullopt;
  return Error("This build has no pinned download source for " + name + ", so it cannot be installed.");
}

}  // namespace

std::string chat_model_url(const local::models::Manifest& m, const DownloadSettings& settings) {
  return "https://" + settings.host + "/" + m.repository + "/resolve/" + m.revision + "/" + m.file;
}

void install_local_model(const local::models::ModelStore& store, std::string_view id, const ProgressSink& sink,
                         const DownloadSettings& settings) {
  const local::models::Manifest& m = local::models::manifest(id);
  const DownloadTarget target{store.directory_for(m.id), m.file, chat_model_url(m, settings), m.size, m.sha256,
                              no_pinned_source(m.has_pinned_source(), m.name)};
  install_file(
      target,
      [&](std::uint64_t downloaded, std::uint64_t total, std::string_view status) {
        report_progress(sink, downloaded, total, status);
      },
      settings);
}

void install_decision_model(const decision::local::ModelStore& store, std::string_view id, const ProgressSink& sink,
                            const DownloadSettings& settings) {
  const decision::local::Manifest& m = decision::local::manifest(id);
  const std::optional<Error> unavailable = no_pinned_source(m.has_pinned_source(), m.name);
  // Bytes of the files finished before the current one. With files of 100 and 50 bytes it is 0
  // during the first and 100 during the second, so it must grow only after install_file returns.
  std::uint64_t base = 0;
  const ModelProgress context{sink, base, m};
  for (const decision::local::ModelFile& f : m.files) {
    const DownloadTarget target{store.directory_for(m.id), f.file, f.url, f.size, f.sha256, unavailable};
    install_file(
        target,
        [&](std::uint64_t downloaded, std::uint64_t total, std::string_view status) {
          report_model_progress(context, downloaded, total, status);
        },
        settings);
    base += f.size;
  }
  sink(model_ready_event(m));
}

}  // namespace tovra::models_service
