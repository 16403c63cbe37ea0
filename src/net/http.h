// HTTP/1.1 and HTTP/2 client over libcurl with pull-style streamed bodies.
//
// A request returns as soon as the final status and headers have arrived; the
// body is then pulled chunk by chunk. All network waits happen on the calling
// thread through rt::poll, so stopping the current cancellation scope aborts a
// transfer at once and a scope deadline bounds it; no thread is left running
// the transfer afterwards.
//
// A request names its URL as a parsed tovra::Url, and libcurl is handed only
// that URL's serialisation (refused if libcurl would read another scheme,
// host or port from it), so the peer reached is always the host our parser
// saw. Redirects are read with the same parser before they are followed.
//
// TLS peers are always verified: against the system CA store, whose file and
// folder SSL_CERT_FILE and SSL_CERT_DIR replace when set (as with OpenSSL's
// own defaults), or against a CA file given here. Proxies come from the
// standard *_proxy environment variables, except that loopback hosts are
// always reached directly.
//
// Header values and request bodies never appear in errors, and libcurl's debug
// output is never switched on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/url.h"

namespace tovra::net {

// Internal to the client: its idle connections, shared with open responses.
class ConnectionPool;

// Which side of the response head a failure happened on.
enum class HttpErrorKind {
  // No response head arrived: the request was refused before sending (an
  // invalid header), or name resolution, connecting, TLS, a redirect rule, a
  // timeout or the peer failed before the final status and headers.
  no_response,
  // The head arrived, then reading the body failed (peer reset or closed
  // early, a timeout, a protocol error).
  body,
};

// The error every client operation throws (besides rt::Cancelled when the
// current scope is stopped). message() says what failed; causes() hold the
// transport's detail.
class HttpError : public Error {
 public:
  HttpError(HttpErrorKind kind, std::string message, std::vector<std::string> causes = {})
      : Error(std::move(message), std::move(causes)), kind_(kind) {}
  HttpErrorKind kind() const noexcept { return kind_; }

 private:
  HttpErrorKind kind_;
};

using Duration = std::chrono::milliseconds;

// Above this many body bytes that no call is waiting for, a transfer pauses
// until the caller pulls, so a slow reader never makes the client hold a
// whole body in memory.
inline constexpr size_t kBodyBuffered = 1 << 20;

// Settings fixed for every request of one Client.
struct ClientOptions {
  // Sent as User-Agent; none sends no User-Agent header.
  std::optional<std::string> user_agent;
  // Limit on establishing the connection, TLS handshake included. None means
  // libcurl's own limit (300 s).
  std::optional<Duration> connect_timeout;
  // Limit on the whole exchange, from the start of the request until the last
  // body byte has been read. None means no limit.
  std::optional<Duration> total_timeout;
  // Longest wait for the next bytes of the response while the caller waits
  // for them in send() or next_chunk(). For the head it counts from the start
  // of the request (connecting included) or the last byte sent; time the
  // caller spends between next_chunk() calls does not count. None means no
  // limit.
  std::optional<Duration> idle_timeout;
  // Allow only https:// for the first request and for every redirect; any
  // other scheme fails as no_response. Otherwise http and https are allowed.
  bool https_only = false;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed per
  // request; 0 hands a 3xx response back unchanged. Each Location is parsed
  // by tovra::Url against the URL that answered; one that does not parse
  // fails as no_response, as does going past the limit. A 303, and a 301 or
  // 302 answering a POST, is followed by a GET without a body. A user name
  // and password in a Location are dropped, never sent. To another scheme,
  // host or port only the request's User-Agent and Accept headers go on,
  // and its Content-Type where the body does; within one origin all of its
  // headers do. A redirect's body is read for at most a second (and 64 KiB)
  // before the next request is sent.
  int max_redirects = 0;
  // Send "Accept: */*" when a request sets no Accept header; otherwise no
  // Accept header is added.
  bool default_accept = false;
  // PEM file of the CA certificates to trust in place of the system store
  // (and of SSL_CERT_FILE and SSL_CERT_DIR). Meant for tests against a local
  // HTTPS server.
  std::string ca_file;
};

struct Request {
  std::string method = "GET";
  // An http or https URL with a host; any other fails as no_response before
  // anything is sent.
  Url url;
  // Sent in order; names compare case-insensitively on the wire. Only the
  // headers given here (plus Host, Content-Length for a body, and the
  // client's User-Agent and Accept settings) are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when non-empty (and always for POST).
  std::string body;
  // Replaces the client's total_timeout for this request.
  std::optional<Duration> total_timeout;
};

// A response whose status and headers have arrived and whose body has not yet
// been read. Not thread-safe: use it from one thread at a time (the waits
// honour that thread's current cancellation scope). Move-only. Destroying it
// before the end of the body abandons the transfer and closes its
// connection; this never blocks and never throws.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The final status code (after any redirects followed).
  int status() const noexcept { return status_; }
  // Every header of the final response in arrival order, repeated names kept,
  // values stripped of surrounding spaces and tabs.
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  // The first value of `name` (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of `name` in arrival order (ASCII case-insensitive).
  std::vector<std::string_view> header_values(std::string_view name) const;

  // The next bytes of the body (never empty), or none once the body has
  // ended. Waits for data; throws HttpError (kind body) when reading fails or
  // a timeout fires, and rt::Cancelled when the current scope is stopped.
  // After either, the transfer is abandoned and every later call throws
  // HttpError. Calling it again after the end keeps returning none.
  std::optional<std::string> next_chunk();

  // The same body, read into a buffer the caller keeps, for a reader of a
  // large body that must not pay for a new string per chunk: `out` is
  // emptied (its capacity kept), then filled with the next bytes until it
  // holds at least `at_least` bytes (0 counts as 1), the body ends, or
  // `until` has passed while it holds at least one byte. It may end up
  // longer than `at_least`: by less than one delivery of the transfer, or,
  // when it starts with the bytes buffered while no call waited, by all of
  // them (less than kBodyBuffered plus one delivery). Returns false, with
  // `out` empty, once the body has ended. Waits, errors, the
  // idle timeout (it counts only while this call waits) and the state after
  // a failure are as for next_chunk(); both forms may be mixed.
  bool next_chunk(std::string& out, size_t at_least,
                  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  friend class Client;
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Transfer> transfer_;
};

// A configured HTTP client. Connections are kept and reused between the
// requests of one client. Thread-safe: several threads may send through one
// client at once; each exchange is driven by the thread that waits on it.
class Client {
 public:
  // Throws HttpError (kind no_response) if the HTTP library cannot start.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const noexcept { return options_; }

  // Sends `request` and waits until the final status and headers have
  // arrived. Throws HttpError kind no_response when no response head arrives
  // or when the URL or a header name or value is invalid (a value with a
  // control byte other than tab: CR, LF, NUL, other C0, DEL), checked before
  // anything is sent; rt::Cancelled when the current scope is stopped. A status of any
  // value (4xx, 5xx, an unfollowed 3xx) is a response, not an error.
  Response send(const Request& request) const;

 private:
  // Sends one request, following nothing, and waits for its head.
  std::unique_ptr<Response::Transfer> start(const Request& request, std::optional<Duration> total) const;

  ClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

// True if `value` may be sent as a header value: no byte below 0x20 except
// tab, and no 0x7F. Bytes from 0x80 up are allowed.
bool valid_header_value(std::string_view value) noexcept;

// True if `name` is a non-empty HTTP token (letters, digits and
// !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name) noexcept;

}  // namespace tovra::net
