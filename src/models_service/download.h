// Verified downloads of model files: streamed over HTTPS, counted and hashed
// while they arrive, and put in place by a rename only after the size and
// the SHA-256 match the catalog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "support/error.h"

namespace tovra::models_service {

// The host that serves the chat models' pinned files, at the path
// "/{repository}/resolve/{revision}/{file}".
inline constexpr std::string_view kModelHost = "huggingface.co";

// How downloads reach their files. The shipped program always uses the
// defaults; tests pass their own host (with port), CA file and shorter idle
// limit to the functions below, or install them in a test-only build.
struct DownloadSettings {
  std::string host = std::string(kModelHost);
  // PEM file of the CAs to trust instead of the system store; empty: system.
  std::string ca_file;
  net::Duration connect_timeout = std::chrono::seconds(30);
  net::Duration idle_timeout = std::chrono::seconds(60);
  net::Duration total_timeout = std::chrono::seconds(1800);
  int max_redirects = 10;
};

// The settings the models service downloads with (the defaults unless a
// test-only build replaced them before its first request).
DownloadSettings download_settings();
void set_download_settings(DownloadSettings settings);

// One file to install: `file` inside `folder`, fetched from `url`, which must
// deliver exactly `size` bytes whose SHA-256 is `sha256`. `unavailable`, when
// set, is the failure of a file this build cannot fetch: it is thrown only
// where a download would start, so a file already present still installs.
struct DownloadTarget {
  std::filesystem::path folder;
  std::string file;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<Error> unavailable;
};

// Receives (downloaded, total, status) for every step of one file; status is
// "checking", "downloading" or "ready". The reports while the body streams
// come from the thread that writes the file, the others from the caller's;
// never two at once.
using FileProgress = std::function<void(std::uint64_t, std::uint64_t, std::string_view)>;

// Installs one file. A file already present (a regular file, links
// followed) is reported ready and left alone, with nothing created or locked.
// Otherwise a target that is `unavailable` fails with that error, before
// anything is created; else, holding the folder's use lock (shared) and the
// file's download lock ".{file}.download.lock" (exclusive), streams the body
// into ".{file}.partial", verifies size and digest, flushes it, renames it
// into place and flushes the folder. Every failure, and a cancellation of the
// calling scope, removes the partial file and releases the locks; nothing is
// published. Throws tovra::Error with the messages of the model download
// (for example "Model download returned HTTP 404. Retry later."), or
// rt::Cancelled.
void install_file(const DownloadTarget& target, const FileProgress& progress, const DownloadSettings& settings);

// "Could not create model storage at {folder}. Create this directory and
// grant your account write access." with `errnum`'s text as cause.
Error storage_create_error(const std::filesystem::path& folder, int errnum);
// "Could not write model storage at {folder}. Grant your account write
// access." with `errnum`'s text as cause.
Error storage_write_error(const std::filesystem::path& folder, int errnum);

}  // namespace tovra::models_service
