// The HTTP side that the hosted decision services share: the checks of the
// API key and the endpoint, one authenticated JSON POST per evaluation under
// a total time limit with redirects never followed, and the size-capped read
// of the answer. Each service supplies its own failure texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "support/url.h"

namespace tovra::decision::hosted {

// The texts one hosted service puts in its failures.
struct Messages {
  std::string_view missing_key;        // the key is blank
  std::string_view invalid_endpoint;   // the endpoint is not an absolute URL
  std::string_view insecure_endpoint;  // the endpoint breaks the HTTPS / loopback rule
  std::string_view unreachable;        // no response arrived
  std::string_view rejected_head;      // before "{code} {reason phrase}" of a status outside 2xx
  std::string_view rejected_tail;      // after it
  std::string_view unreadable;         // the body could not be read
  std::string_view oversize;           // the body is over kMaxResponseBytes
};

// Settings of the exchange. The defaults are what the services get; tests
// shorten the limit and trust a local CA.
struct Options {
  // From the start of connecting until the whole body has arrived.
  net::Duration total_timeout = std::chrono::seconds(60);
  // PEM file of CA certificates trusted in place of the system store.
  std::string ca_file;
};

// The largest answer body read; one byte more is refused.
inline constexpr std::size_t kMaxResponseBytes = 2'000'000;

// One hosted service endpoint with its key and HTTP client. Immutable after
// construction and thread-safe: several exchanges may run at once.
class Service {
 public:
  // Checks and keeps the key and the endpoint, and builds the client. Throws
  // tovra::Error: messages.missing_key when `api_key` is empty or only
  // Unicode white space (a key with white space around other characters is
  // kept and later sent exactly as given); messages.invalid_endpoint, with
  // the URL parser's error as its cause, when `endpoint` is no absolute URL;
  // messages.insecure_endpoint when it is not https or http, has no host,
  // user name, password, query or fragment, or is plain http to a host
  // other than localhost, 127.0.0.1 or [::1]; the HTTP client's own error
  // when it cannot be built. `messages` must outlive the Service.
  Service(const Messages& messages, std::string api_key, std::string_view endpoint, const Options& options = {});
  ~Service();
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;

  // The endpoint as parsed (scheme and host lowercased, IP addresses
  // canonical).
  const Url& endpoint() const noexcept { return endpoint_; }

  // POSTs `body` to the endpoint with "Authorization: Bearer <key>" and
  // "Content-Type: application/json" and returns the whole body of a 2xx
  // answer. Throws tovra::Error, never retrying: messages.unreachable when no
  // response head arrives (network, TLS, the time limit, or a key that
  // cannot stand in a header value, which is refused before anything is
  // sent), with the client's error as its cause; rejected_head + "{code}
  // {reason phrase}" + rejected_tail for any other status, redirects
  // included, without reading that body; messages.unreadable, with the
  // client's error as its cause, when reading the body fails or runs out of
  // time; messages.oversize as soon as the body would pass
  // kMaxResponseBytes. No message or cause ever holds the key. Throws
  // rt::Cancelled when the calling thread's scope is stopped; the exchange
  // is then dropped at once.
  std::string post(std::string body) const;

 private:
  const Messages* messages_;
  Url endpoint_;
  std::string api_key_;
  std::unique_ptr<net::Client> client_;
};

}  // namespace tovra::decision::hosted
