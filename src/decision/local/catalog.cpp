#include "decision/local/catalog.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "embedded/decision_model_catalog.h"
#include "support/error.h"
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

std::optional<std::string>& replacement_text() {
  static std::optional<std::string> text;
  return text;
}

const Catalog& loaded() {
  static const Catalog parsed = [] {
    try {
      const auto& replacement = replacement_text();
      return parse_catalog(replacement ? std::string_view(*replacement) : embedded::decision_model_catalog);
    } catch (const Error& e) {
      std::fprintf(stderr, "checked-in decision model catalog: %s\n", e.message().c_str());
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
  throw Error("Unknown local decision model: " + std::string(id));
}

void use_catalog_text(std::string text) { replacement_text() = std::move(text); }

}  // namespace tovra::decision::local
