/*
 * Covers the stages of a provider exchange: build a client from the limits, add the key headers to
 * a request, send it, then filter the response by status. A failed send or status becomes an Error
 * with a fixed user message, and check_response lets a 2xx response through with its body still
 * unread.
 */
#include "provider/client.h"

#include "net/status.h"
#include "support/error.h"

namespace tovra::provider {

net::Client client(const ClientLimits& limits) {
  net::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.idle_timeout = limits.idle_timeout;
  // With 0 a 3xx comes back as a response, which check_response turns into an error, so the key
  // headers are never sent on to a redirect target.
  options.max_redirects = 0;
  options.default_accept = false;
  options.ca_file = limits.ca_file;
  return net::Client(std::move(options));
}

void authenticate(net::Request& request, config::ProviderKind kind, const std::optional<std::string>& key) {
  using config::ProviderKind;
  switch (kind) {
    case ProviderKind::kAnthropic:
      request.headers.emplace_back("anthropic-version", "2023-06-01");
      if (key) request.headers.emplace_back("x-api-key", *key);
      break;
    case ProviderKind::kGemini:
      if (key) request.headers.emplace_back("x-goog-api-key", *key);
      break;
    default:
      if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
      break;
  }
}

net::Response send(const net::Client& client, const net::Request& request) {
  try {
    return client.send(request);
  } catch (const net::HttpError& e) {
    // The client's own message leads the list, followed by its transport details, because the new
    // Error puts a fixed text in its place.
    std::vector<std::string> causes{e.message()};
    causes.insert(causes.end(), e.causes().begin(), e.causes().end());
    throw Error("Could not connect to the provider.", std::move(causes));
  }
}

net::Response check_response(net::Response response) {
  // Copied first because the response is moved away and destroyed before the error text is built;
  // 503, for example, takes the default message and ends in "(HTTP 503 Service Unavailable)".
  const int status = response.status();
  if (status >= 200 && status <= 299) return response;
  const char* message;
  switch (status) {
    case 400:
    case 422: message = "The provider rejected the request. Check the model and its supported settings."; break;
    case 401:
    case 403: message = "The provider rejected access. Check your API key and model permissions."; break;
    case 404: message = "The endpoint or model was not found. Check the endpoint and model ID."; break;
    case 429: message = "The provider rate or usage limit was reached. Try again later."; break;
    default: message = "The provider could not complete this request."; break;
  }
  { net::Response dropped = std::move(response); }
  throw Error(std::string(message) + " (HTTP " + net::status_text(status) + ")");
}

}  // namespace tovra::provider
