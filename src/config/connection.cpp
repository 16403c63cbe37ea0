/*
 * Decides which endpoint a connection really uses, and checks, compares and serialises connections
 * on that basis. Validation of remote kinds and the target comparison go through base_url(), so a
 * blank stored text or a trailing slash makes no difference to them. The JSON functions carry the
 * stored text instead, so what was entered survives a round trip. Reading does not validate, so a
 * caller that needs a usable connection calls validate() afterwards.
 */
#include "config/connection.h"

#include "config/model_catalogs.h"
#include "support/text.h"
#include "support/url.h"

namespace tovra::config {

namespace {

bool has_usable_base_url(const Connection& c) {
  return c.stored_base_url && !text::is_blank(*c.stored_base_url);
}

void validate_endpoint(const Connection& c) {
  std::string endpoint = c.base_url();
  Url url = with_context("Enter a valid endpoint URL.", [&] { return Url::parse(endpoint); });
  switch (endpoint_fault(url)) {
    case EndpointFault::kNone:
      return;
    case EndpointFault::kForm:
      throw Error("Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.");
    case EndpointFault::kPlainHttp:
      throw Error("Remote endpoints require HTTPS. HTTP is available for local services.");
  }
}

}  // namespace

EndpointFault endpoint_fault(const Url& url) noexcept {
  bool web = url.scheme() == "http" || url.scheme() == "https";
  if (!web || !url.has_host() || !url.username().empty() || !url.password().empty() || url.query() ||
      url.fragment())
    return EndpointFault::kForm;
  if (url.scheme() == "http" && url.host() != "localhost" && url.host() != "127.0.0.1" && url.host() != "[::1]")
    return EndpointFault::kPlainHttp;
  return EndpointFault::kNone;
}

std::string Connection::base_url() const {
  std::string text = has_usable_base_url(*this) ? *stored_base_url : std::string(default_endpoint(provider));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void Connection::validate() const {
  if (text::is_blank(name)) throw Error("Enter a provider connection name.");
  switch (provider) {
    case ProviderKind::kTovra:
    case ProviderKind::kMevaro:
      if (!base_url().empty()) throw Error("Tovra runs models on this Mac and does not use an endpoint.");
      // An unchosen model is accepted before any catalog is consulted.
      if (model_id.empty()) return;
      if (provider == ProviderKind::kTovra) {
        if (!model_catalogs()->has_local_model(model_id)) throw Error("Unknown Tovra local model: " + model_id);
      } else {
        model_catalogs()->check_decision_model(model_id);
      }
      return;
    case ProviderKind::kQuov:
      // Tests the stored text, because base_url() would also return the kind's own default.
      if (has_usable_base_url(*this)) throw Error("Quov uses Velquist's fixed HTTPS endpoint.");
      if (!model_id.empty() && model_id != "quov-latest") {
        throw Error("Quov currently supports the quov-latest model.");
      }
      return;
    case ProviderKind::kOpenaiDecisions:
      if (!model_id.empty() && model_id != "gpt-6-luna") {
        throw Error("OpenAI Decisions currently supports gpt-6-luna.");
      }
      validate_endpoint(*this);
      return;
    // A newly added kind lands here and gets the endpoint check but no model rule.
    default:
      validate_endpoint(*this);
      return;
  }
}

bool Connection::has_same_target(const Connection& other) const {
  if (provider != other.provider) return false;
  if (is_local_kind(provider)) return model_id == other.model_id;
  return base_url() == other.base_url();
}

json::Value Connection::to_json() const {
  json::Value j = json::Value::object();
  j["id"] = id.to_string();
  j["name"] = name;
  j["provider"] = config::to_json(provider);
  // Null and a blank text mean the same endpoint but are written differently, which keeps
  // operator== true after a round trip.
  j["baseUrl"] = stored_base_url ? json::Value(*stored_base_url) : json::Value(nullptr);
  j["modelId"] = model_id;
  return j;
}

Connection Connection::from_json(const json::Ref& value) {
  Connection c;
  // The array form follows the order of these calls, so the fields that may be left out have to
  // stay last.
  json::RecordReader("Connection")
      .field("id", json::Need::Required, c.id)
      .field("name", json::Need::Required, c.name)
      .field("provider", json::Need::Required, c.provider)
      .field("baseUrl", json::Need::Default, c.stored_base_url)
      .field("modelId", json::Need::Default, c.model_id)
      .read(value);
  return c;
}

Connection Connection::from_json_text(std::string_view text) {
  json::Document doc(text);
  return from_json(doc.root());
}

}  // namespace tovra::config
