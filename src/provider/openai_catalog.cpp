/*
 * Reads the "reviewed_openai" section of the compiled-in JSON document into typed records and
 * answers lookups by model id. The readers nest: the catalog reader hands its "models" member to
 * read_models, which runs the metadata reader on every entry. openai_catalog then adds the checks
 * between fields that those readers do not make. openai_metadata goes through
 * BundledOpenAICatalog::get, which holds the outcome of a single load, whether a catalog or an
 * error.
 */
#include "provider/openai_catalog.h"

#include <algorithm>
#include <array>
#include <variant>

#include "embedded/provider_model_catalog.h"

namespace tovra::provider {

namespace {

// The order must match the enumerators of OpenAIModelStatus, because the position found here is
// cast straight to the enum: "retired" is at 2 and becomes OpenAIModelStatus::retired.
constexpr std::array<std::string_view, 3> kStatusNames = {"active", "deprecated", "retired"};
constexpr std::array<std::string_view, 6> kEfforts = {"none", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 3> kSpeeds = {"standard", "priority", "flex"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The default speed is compared only with the model's own list, which is enough because the second
// loop holds that list to kSpeeds. Efforts work the same way: with "low" and "high" listed, a
// default of "medium" fails although kEfforts knows it.
bool supported(const OpenAIModelMetadata& m) {
  if (m.displayName.empty() || m.speeds.empty() || !listed(m.speeds, m.defaultSpeed)) return false;
  for (const auto& e : m.reasoningEfforts)
    if (!one_of(kEfforts, e)) return false;
  for (const auto& s : m.speeds)
    if (!one_of(kSpeeds, s)) return false;
  if (m.reasoningEfforts.empty()) return !m.defaultReasoning;
  return m.defaultReasoning && listed(m.reasoningEfforts, *m.defaultReasoning);
}

void read_models(const json::Ref& v, std::map<std::string, OpenAIModelMetadata, std::less<>>& out) {
  if (!v->is_object()) v.invalid_type("a map");
  out.clear();
  // Every occurrence in text order, so that a repeated id keeps the last.
  for (const auto& m : v.members()) out.insert_or_assign(std::string(m.key), read_openai_model_metadata(m.value));
}

// What the first lookup left: the catalog, or why it did not load.
struct Loaded {
  std::variant<OpenAIModelCatalog, Error> result;
};

// Failures become a stored value because an exception leaving the initialiser of a static would
// leave it uninitialised, and the next lookup would parse the document again.
Loaded load_bundled() noexcept {
  try {
    return {openai_catalog(bundled_catalog_document())};
  } catch (const Error& e) {
    return {e.context("Invalid bundled OpenAI model catalog")};
  } catch (const std::exception& e) {
    return {Error("Invalid bundled OpenAI model catalog", {e.what()})};
  }
}

}  // namespace

OpenAIModelStatus read_openai_model_status(const json::Ref& value) {
  if (!value->is_string() && !value->is_object()) value.invalid_type("string or map");
  return static_cast<OpenAIModelStatus>(json::read_variant(value, kStatusNames));
}

OpenAIModelMetadata read_openai_model_metadata(const json::Ref& value) {
  OpenAIModelMetadata m;
  json::RecordReader r("OpenAIModelMetadata");
  // Each call binds a member of m that r.read fills later, so m has to outlive the reader. The
  // order of the calls is also the element order of the array form.
  r.field("displayName", json::Need::Required, m.displayName)
      .field("reasoningEfforts", json::Need::Required, m.reasoningEfforts)
      .field("speeds", json::Need::Required, m.speeds)
      .field("status", json::Need::Required, m.status)
      .field("defaultReasoning", json::Need::Required, m.defaultReasoning)
      .field("defaultSpeed", json::Need::Required, m.defaultSpeed);
  r.read(value);
  return m;
}

OpenAIModelCatalog read_openai_model_catalog(const json::Ref& value) {
  OpenAIModelCatalog c;
  json::RecordReader r("OpenAIModelCatalog");
  r.field("schemaVersion", json::Need::Required, c.schemaVersion)
      .field("revision", json::Need::Required, c.revision)
      .field("models", json::Need::Required, [&c](const json::Ref& v) { read_models(v, c.models); });
  r.read(value);
  return c;
}

OpenAIModelCatalog openai_catalog(std::string_view document) {
  const json::Document doc(document);
  const json::Ref root = doc.root();
  // Stands in for a missing section, or a root that is not an object, so that the record reader
  // reports the problem in its own wording.
  static const json::Value null_value;
  const auto section = root->is_object() ? root.find("reviewed_openai") : std::nullopt;
  OpenAIModelCatalog catalog = read_openai_model_catalog(section ? *section : json::Ref(null_value));
  if (catalog.schemaVersion != 1 || catalog.revision == 0 || catalog.models.empty())
    throw Error("Unsupported or empty OpenAI model catalog");
  for (const auto& [id, model] : catalog.models)
    if (!supported(model)) throw Error("Model defaults must be supported capabilities");
  return catalog;
}

const OpenAIModelCatalog& BundledOpenAICatalog::get() const {
  // A function-local static is initialised once, with later callers waiting.
  static const Loaded loaded = load_bundled();
  // Throws a copy, so the stored error stays intact for later callers.
  if (const auto* error = std::get_if<Error>(&loaded.result)) throw *error;
  return std::get<OpenAIModelCatalog>(loaded.result);
}

const OpenAIModelMetadata* openai_metadata(std::string_view id) {
  const auto& models = OPENAI_CATALOG.get().models;
  // The map's std::less<> lets it search by string_view without building a string.
  auto it = models.find(id);
  return it == models.end() ? nullptr : &it->second;
}

std::string_view bundled_catalog_document() noexcept { return embedded::provider_model_catalog; }

}  // namespace tovra::provider
