// The catalog of local decision models, compiled into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::decision::local {

// Which engine runs a decision model.
enum class Engine { Mevaro, Dorvik };

// One file of a decision model.
struct ModelFile {
  std::string file;  // name inside the model's folder
  std::string url;   // HTTPS download location; empty when this build pins none
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// One decision model; `size` is the total of its files' sizes.
struct Manifest {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string revision;
  Engine engine = Engine::Mevaro;
  std::optional<std::string> entry_file;
  std::vector<ModelFile> files;

  // False when any file lacks a download location in this build: the model
  // is listed like any other but cannot be downloaded.
  bool has_pinned_source() const noexcept {
    for (const ModelFile& f : files)
      if (f.url.empty()) return false;
    return true;
  }
};

struct Catalog {
  std::vector<Manifest> models;
};

// Reads a catalog text: unknown keys skipped at every level, repeated keys,
// missing required keys and wrong types refused (types named "struct
// Catalog", "struct Manifest", "struct ModelFile"; "engine" is "mevaro" or
// "dorvik"). Throws tovra::Error with the reader's message.
Catalog parse_catalog(std::string_view text);

// Every entry in document order, parsed once on first use (thread-safe). A
// text that does not parse stops the process with "checked-in decision model
// catalog: <reader's message>".
std::span<const Manifest> catalog();

// The entry whose id equals `id` byte for byte, or throws tovra::Error
// "Unknown local decision model: {id}".
const Manifest& manifest(std::string_view id);

// For test builds only: parse `text` in place of the compiled-in catalog.
// Must be called before the first catalog() or manifest().
void use_catalog_text(std::string text);

}  // namespace tovra::decision::local
