/*
 * Decodes catalog text into manifests, and serves the compiled-in catalog from one shared holder.
 * catalog, manifest and use_catalog_text go through that same holder, so a replacement text has to
 * be set before the first lookup; parse_catalog does not use it.
 */
#include "decision/local/catalog.h"

#include <array>

#include "embedded/decision_model_catalog.h"
#include "support/compiled_catalog.h"
#include "support/json.h"

namespace tovra::decision::local {

// Found by argument-dependent lookup from the reader's list decoding.
void decode(const json::Ref& v, ModelFile& f) {
  json::RecordReader("ModelFile")
      .field("file", json::Need::Required, f.file)
      .field("url", json::Need::Required, f.url)
      .field("size", json::Need::Required, f.size)
      .field("sha256", json::Need::Required, f.sha256)
      .read(v);
}

void decode(const json::Ref& v, Manifest& m) {
  // The order must match Engine, because the position found is cast straight to it: "mevaro" at 0
  // is Engine::Mevaro, "dorvik" at 1 is Engine::Dorvik.
  static constexpr std::array<std::string_view, 2> kEngines = {"mevaro", "dorvik"};
  json::RecordReader("Manifest")
      .field("id", json::Need::Required, m.id)
      .field("name", json::Need::Required, m.name)
      .field("size", json::Need::Required, m.size)
      .field("revision", json::Need::Required, m.revision)
      .field("engine", json::Need::Default,
             [&](const json::Ref& e) { m.engine = static_cast<Engine>(json::read_variant(e, kEngines)); })
      .field("entry_file", json::Need::Default, m.entry_file)
      .field("files", json::Need::Required, m.files)
      .read(v);
}

namespace {

// The local static is built on the first call, and C++ guarantees that concurrent first calls
// build it once.
catalogs::Compiled<Catalog>& compiled() {
  static catalogs::Compiled<Catalog> c(embedded::decision_model_catalog, "decision model catalog");
  return c;
}

}  // namespace

Catalog parse_catalog(std::string_view text) { return catalogs::parse<Catalog>(text); }

std::span<const Manifest> catalog() { return compiled().get().models; }

const Manifest& manifest(std::string_view id) { return compiled().find(id, "Unknown local decision model: "); }

void use_catalog_text(std::string text) { compiled().replace_text(std::move(text)); }

}  // namespace tovra::decision::local
