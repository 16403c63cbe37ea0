// What every exchange with a remote provider shares: the HTTP client and its
// limits, the key headers, sending, and turning a failed status into a user
// message.
//
// Keys travel only in request headers. No error or message made here holds
// a key, a header value or a request body.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/provider_kind.h"
#include "net/http.h"

namespace tovra::provider {

// The limits of provider traffic. Tests shorten them; the program always
// uses the defaults.
struct ClientLimits {
  // Establishing the connection, TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // From the start of a request until its whole body, a streamed one
  // included, has been read.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(300);
  // Longest silence while waiting for the response; none means only the
  // total timeout bounds it.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // CA certificates to trust instead of the system store (a local HTTPS
  // test server).
  std::string ca_file;
};

// A new HTTP client for provider requests: system proxies (never for
// loopback hosts), verified TLS, connections pooled within the client, the
// limits above, redirects handed back unfollowed, and no user agent or other
// default header. Nothing is shared between the clients of two calls.
// Throws net::HttpError when the HTTP library cannot start.
net::Client client(const ClientLimits& limits = {});

// Adds the key headers of `kind` to `request`:
//   anthropic   "anthropic-version: 2023-06-01" always, "x-api-key" with a key;
//   gemini      "x-goog-api-key" with a key;
//   any other   "Authorization: Bearer {key}" with a key.
// Never fails here: a key that cannot be a header value (a byte below 32
// other than tab, or 127) makes send() fail before anything is sent. The
// Authorization value is kept out of HTTP/2 header compression tables (the
// HTTP/2 layer never indexes it) and the client has no debug output.
void authenticate(net::Request& request, config::ProviderKind kind, const std::optional<std::string>& key);

// Sends `request` and waits for the status and headers. Throws "Could not
// connect to the provider." with the HTTP client's error as causes when no
// response arrives (an invalid header, no connection, TLS, a timeout before
// the status); rt::Cancelled passes through. Any status is a response.
net::Response send(const net::Client& client, const net::Request& request);

// `response` unchanged when its status is 200 to 299. Otherwise drops it
// unread (the provider's own text never reaches the message) and throws
// "{group message} (HTTP {code} {reason})", e.g. "The endpoint or model was
// not found. Check the endpoint and model ID. (HTTP 404 Not Found)":
//   400, 422  "The provider rejected the request. Check the model and its supported settings."
//   401, 403  "The provider rejected access. Check your API key and model permissions."
//   404       "The endpoint or model was not found. Check the endpoint and model ID."
//   429       "The provider rate or usage limit was reached. Try again later."
//   other     "The provider could not complete this request."
net::Response check_response(net::Response response);

}  // namespace tovra::provider
