#include "local/models/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "embedded/local_model_catalog.h"
#include "support/error.h"
#include "support/json.h"

namespace tovra::local::models {

// Found by argument-dependent lookup from the reader's list decoding.
void decode(const json::Ref& v, Manifest& m) {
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

std::optional<std::string>& replacement_text() {
  static std::optional<std::string> text;
  return text;
}

const Catalog& loaded() {
  // A function-local static: one thread parses, concurrent first callers wait.
  static const Catalog parsed = [] {
    try {
      const auto& replacement = replacement_text();
      return parse_catalog(replacement ? std::string_view(*replacement) : embedded::local_model_catalog);
    } catch (const Error& e) {
      std::fprintf(stderr, "checked-in local model catalog: %s\n", e.message().c_str());
      std::abort();
    }
  }();
  return parsed;
}

}  // namespace

Catalog parse_catalog(std::string_view text) {
  const json::Document doc(text);
  Catalog c;
  json::RecordReader("Catalog")
      .field("models", json::Need::Required, c.models)
      .read(doc.root());
  return c;
}

std::span<const Manifest> catalog() { return loaded().models; }

const Manifest& manifest(std::string_view id) {
  for (const Manifest& m : loaded().models)
    if (m.id == id) return m;
  throw Error("Unknown Tovra local model: " + std::string(id));
}

void use_catalog_text(std::string text) { replacement_text() = std::move(text); }

}  // namespace tovra::local::models
