/*
 * Decodes the local model catalog from JSON and answers lookups from one shared parsed copy.
 * catalog() and manifest() use that copy, while parse_catalog() reads its argument independently.
 */
#include "local/models/catalog.h"

#include "embedded/local_model_catalog.h"
#include "support/compiled_catalog.h"
#include "support/json.h"

namespace tovra::local::models {

// Found by argument-dependent lookup from the reader's list decoding.
void decode(const json::Ref& v, Manifest& m) {
  // Required concerns the key, not its content: an entry with no known source still has to carry
  // repository, revision and sha256, as empty strings.
  json::RecordReader("Manifest")
      .field("id", json::Need::Required, m.id)
      .field("name", json::Need::Required, m.name)
      .field("disable_thinking", json::Need::Required, m.disable_thinking)
      .field("architecture", json::Need::Required, m.architecture)
      .field("file", json::Need::Required, m.file)
      .field("repository", json::Need::Required, m.repository)
      .field("revision", json::Need::Required, m.revision)
      .field("size", json::Need::Required, m.size)
      .field("sha256", json::Need::Required, m.sha256)
      .read(v);
}

namespace {

catalogs::Compiled<Catalog>& compiled() {
  // A function-local static is built on first use, and C++ makes concurrent first callers wait for
  // it.
  static catalogs::Compiled<Catalog> c(embedded::local_model_catalog, "local model catalog");
  return c;
}

}  // namespace

Catalog parse_catalog(std::string_view text) { return catalogs::parse<Catalog>(text); }

std::span<const Manifest> catalog() { return compiled().get().models; }

const Manifest& manifest(std::string_view id) { return compiled().find(id, "Unknown Tovra local model: "); }

void use_catalog_text(std::string text) { compiled().replace_text(std::move(text)); }

}  // namespace tovra::local::models
