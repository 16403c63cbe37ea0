/*
 * Converts the input of a one-shot decision between JSON and its C++ form and checks that its
 * parts agree. Reading settles only the shape; validate then applies the rules across fields, such
 * as which backend may come with a model store. The check on a model store goes through a
 * replaceable function pointer shared by the whole process, with a default when none is installed.
 */
#include "decision/harness_input.h"

#include <array>
#include <atomic>

#include "decision/tagged.h"
#include "support/json_write.h"

namespace tovra::decision {

namespace {

// Same order as the alternatives of HarnessBackend::kind: to_value indexes this array with
// kind.index(), so Openai at 1 gives "openai", and from_json switches on the same numbers.
constexpr std::array<std::string_view, 3> kBackendKinds = {"quov", "openai", "mevaro"};

// Null means the default check; model_store_check turns it into a callable function.
std::atomic<ModelStoreCheck> g_model_store_check{nullptr};

std::optional<std::string> read_endpoint(const json::Ref& value, std::string_view name) {
  std::optional<std::string> endpoint;
  const tagged::Field fields[] = {
      {"endpoint", json::Need::Option, [&](const json::Ref& v) { json::decode(v, endpoint); }},
  };
  tagged::read_fields(value, "kind", name, fields, json::Unknown::Reject);
  return endpoint;
}

json::Value endpoint_value(const std::optional<std::string>& endpoint) {
  return endpoint ? json::Value(*endpoint) : json::Value(nullptr);
}

}  // namespace

// ---- HarnessBackend ----

HarnessBackend HarnessBackend::from_json(const json::Ref& value) {
  const std::size_t kind = tagged::read_tag(value, "kind", kBackendKinds, "internally tagged enum HarnessBackend");
  switch (kind) {
    case 0: return HarnessBackend{Quov{read_endpoint(value, "HarnessBackend::Quov")}};
    case 1: return HarnessBackend{Openai{read_endpoint(value, "HarnessBackend::Openai")}};
    default:
      // With no fields listed and unknown keys ignored, an endpoint beside "mevaro" is accepted
      // and dropped.
      tagged::read_fields(value, "kind", "HarnessBackend::Mevaro", {}, json::Unknown::Ignore);
      return HarnessBackend{Mevaro{}};
  }
}

json::Value HarnessBackend::to_value() const {
  json::Value out = json::Value::object();
  out["kind"] = std::string(kBackendKinds[kind.index()]);
  if (const auto* q = std::get_if<Quov>(&kind)) out["endpoint"] = endpoint_value(q->endpoint);
  else if (const auto* o = std::get_if<Openai>(&kind)) out["endpoint"] = endpoint_value(o->endpoint);
  return out;
}

// ---- HarnessInput ----

HarnessInput HarnessInput::from_json(const json::Ref& value) {
  HarnessInput in;
  json::RecordReader r("HarnessInput", json::Unknown::Reject);
  // Both apiKey and modelStore may be missing from an object, but only modelStore, the last field,
  // may be left off the array, hence its 3 or 4 values.
  r.field("request", json::Need::Required, in.request)
      .field("backend", json::Need::Required, in.backend)
      .field("apiKey", json::Need::Option, in.api_key)
      .field("modelStore", json::Need::Default, in.model_store);
  r.read(value);
  return in;
}

HarnessInput HarnessInput::from_json_text(std::string_view text) {
  const json::Document doc(text);
  return from_json(doc.root());
}

void HarnessInput::validate() const {
  request.validate();
  if (std::holds_alternative<HarnessBackend::Mevaro>(backend.kind)) {
    if (api_key) throw Error("Local decision models do not use an API key.");
    if (!model_store) throw Error("Local decisions require an explicit modelStore.");
    model_store_check()(*model_store);
    return;
  }
  if (model_store) throw Error("Remote decisions do not use a local modelStore.");
}

void HarnessInput::write(std::string& out) const {
  // Render the parts that can fail first, so a failure leaves `out` as it was.
  std::string store;
  if (model_store) model_store->write(store);
  out += "{\"request\":";
  request.write(out);
  out += ",\"backend\":";
  json::dump_to(out, backend.to_value());
  out += ",\"apiKey\":";
  json::write_optional_string(out, api_key);
  if (model_store) {
    out += ",\"modelStore\":";
    out += store;
  }
  out += '}';
}

std::string HarnessInput::to_json() const {
  std::string out;
  write(out);
  return out;
}

void set_model_store_check(ModelStoreCheck check) noexcept { g_model_store_check.store(check); }

ModelStoreCheck model_store_check() noexcept {
  // One load into a local: testing one load and returning another could hand back null if a
  // different thread reset the check in between.
  const ModelStoreCheck check = g_model_store_check.load();
  return check ? check : &local::require_absolute_directories;
}

}  // namespace tovra::decision
