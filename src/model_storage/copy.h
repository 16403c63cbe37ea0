// Verifying a model file against its catalog entry, and placing a verified
// copy of it into another folder without ever replacing a file there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "model_storage/inventory.h"
#include "support/json.h"

namespace tovra::model_storage {

// Every verification pass and every copy streams through one buffer of this
// size; no file is held whole in memory.
inline constexpr std::size_t kCopyBuffer = 1 << 20;

// Receives each storage move progress event (one JSON object), on the moving
// thread, in order. Must neither throw nor block for long.
using MoveEvents = std::function<void(json::Value event)>;

// {"type":"progress","completed","total","file"}.
json::Value move_event(std::uint64_t completed, std::uint64_t total, const std::string& file);

// What a copy uses to write one chunk to its target: write(2) unless a test
// puts a failing writer in its place. Same contract as write(2).
using ChunkWriter = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

// Returns normally when `path` is a regular file (not a link) of exactly
// the artifact's size whose SHA-256 is the artifact's digest text, byte for
// byte. Throws "Model is not a regular file: {file}", "Model file size does
// not match: {file}. The original has been kept.", "Model verification
// failed: {file}. The original has been kept." or the OS error of a failed
// look, open or read. Each file operation runs on a blocking worker; the
// wait honours the caller's cancellation scope (Cancelled propagates).
void verify_file(const std::filesystem::path& path, const Artifact& artifact);

// Makes sure a verified copy of `source_folder`/file exists as
// `target_folder`/file: hands `events` a "Verifying {file}" event at
// `completed`, verifies the source, then accepts a verifying file already
// in the target (anything else there fails with "A different or incomplete
// model already exists in the selected folder. Choose another folder;
// nothing was overwritten."), or streams the source into a fresh
// ".{file}.{uuid}.tovra-move.partial" with one event per chunk, syncs it,
// verifies it and publishes it without replacing anything ("Could not
// publish the copied model; the original is unchanged."). Never changes the
// source. On every failure or cancellation the copy target is removed.
// `write` replaces write(2) for the copy target when given.
void copy_verified(const std::filesystem::path& source_folder, const std::filesystem::path& target_folder,
                   const Artifact& artifact, std::uint64_t completed, std::uint64_t total, const MoveEvents& events,
                   const ChunkWriter& write = {});

}  // namespace tovra::model_storage
