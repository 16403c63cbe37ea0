// The check that an installed Dorvik model is the pinned one and speaks the
// one prompt adapter this program implements, run before every load.
#pragma once

#include <filesystem>
#include <string_view>

#include "decision/local/catalog.h"

namespace tovra::decision::local::dorvik {

// The serving contract's file name in the model folder, whatever the
// manifest lists.
inline constexpr std::string_view kServingContract = "dorvik-v3.1-0.6b.serving.json";

// Verifies every file of `manifest` in `directory`, in list order: its
// length (links followed) against `size` ("Dorvik artifact has an invalid
// size: {file}"), then, unless its name ends in ".gguf", its SHA-256
// against `sha256` ("Dorvik artifact failed its pinned checksum: {file}").
// A file is read only up to its checked size, so one that grows meanwhile
// fails with the size message. Then reads the serving contract and compares
// it with the pinned adapter: "Dorvik serving contract does not match the
// pinned adapter.", "Dorvik serving vocabulary is incomplete.", "Dorvik
// serving token mapping differs at slot {i}.". File-system failures are
// thrown as the system's error text alone, a contract that is not JSON as
// the JSON reader's error. Returns normally when the model may be used.
// Reads the file system only; takes no locks; keeps no state.
void verify_contract(const Manifest& manifest, const std::filesystem::path& directory);

}  // namespace tovra::decision::local::dorvik
