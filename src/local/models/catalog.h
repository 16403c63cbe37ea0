// The pinned catalog of local GGUF chat models, compiled into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::local::models {

// One catalog entry as the program reads it; the catalog's other keys
// (family, category, memory_gb, license_url, repository_created) are skipped.
struct Manifest {
  std::string id;
  std::string name;
  bool disable_thinking = false;
  std::string architecture;
  std::string file;
  std::string repository;
  std::string revision;
  std::uint64_t size = 0;
  std::string sha256;

  // False for an entry whose repository, revision or digest this build does
  // not know (they are empty in the catalog): it is listed like any other
  // model but cannot be downloaded.
  bool has_pinned_source() const noexcept {
    return !repository.empty() && !revision.empty() && sha256.size() == 64;
  }
};

// The document's root: the entries in document order.
struct Catalog {
  std::vector<Manifest> models;
};

// Reads a catalog text: "models" required and not repeated, every Manifest
// field required and not repeated, other keys skipped. Throws tovra::Error
// with the reader's message.
Catalog parse_catalog(std::string_view text);

// Every entry in document order. The first call (from any thread) parses the
// compiled-in text once while concurrent callers wait; the result lives until
// the process ends. A text that does not parse is a defect of the build: the
// process stops with "checked-in local model catalog: <reader's message>".
std::span<const Manifest> catalog();

// The first entry whose id equals `id` byte for byte. Throws tovra::Error
// "Unknown Tovra local model: {id}" otherwise. The reference stays valid for
// the life of the process.
const Manifest& manifest(std::string_view id);

// For test builds only: parse `text` in place of the compiled-in catalog.
// Must be called before the first catalog() or manifest(); later calls have
// no effect.
void use_catalog_text(std::string text);

}  // namespace tovra::local::models
