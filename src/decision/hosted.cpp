/*
 * Checks a key and an endpoint up front, then sends one POST per call and turns a failure into the
 * text the service supplied. The constructor either leaves endpoint, key and client ready or
 * throws, and post only reads them. In post the send and the body read have separate handlers, so
 * each failure gets its own text, and the status is judged between them, before the body is asked
 * for.
 */
#include "decision/hosted.h"

#include <optional>
#include <utility>

#include "config/connection.h"
#include "net/status.h"
#include "support/error.h"
#include "support/text.h"

namespace tovra::decision::hosted {

namespace {

net::ClientOptions client_options(const Options& options) {
  net::ClientOptions out;
  out.total_timeout = options.total_timeout;
  // A 3xx answer is a failure of its own; following it could carry the key
  // to another host.
  out.max_redirects = 0;
  out.ca_file = options.ca_file;
  return out;
}

}  // namespace

Service::Service(const Messages& messages, std::string api_key, std::string_view endpoint, const Options& options)
    : messages_(&messages) {
  // The key is tested first, so a blank key together with a bad endpoint reports missing_key.
  if (text::is_blank(api_key)) throw Error(std::string(messages.missing_key));
  endpoint_ = with_context(std::string(messages.invalid_endpoint), [&] { return Url::parse(endpoint); });
  if (config::endpoint_fault(endpoint_) != config::EndpointFault::kNone)
    throw Error(std::string(messages.insecure_endpoint));
  api_key_ = std::move(api_key);
  client_ = std::make_unique<net::Client>(client_options(options));
}

Service::~Service() = default;
// Moving takes client_ away and leaves it null, so a moved-from Service may be destroyed or
// assigned to, but must not post.
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;

std::string Service::post(std::string body) const {
  net::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);

  // The optional lets the response outlive the try block, which then covers the send alone.
  std::optional<net::Response> response;
  try {
    response.emplace(client_->send(request));
  } catch (const net::HttpError& e) {
    throw e.context(std::string(messages_->unreachable));
  }
  const int status = response->status();
  if (status < 200 || status > 299)
    throw Error(std::string(messages_->rejected_head) + net::status_text(status) + std::string(messages_->rejected_tail));

  std::string out;
  try {
    while (auto chunk = response->next_chunk()) {
      // Tested before appending, so no more than the cap is ever held.
      if (out.size() + chunk->size() > kMaxResponseBytes) throw Error(std::string(messages_->oversize));
      out += *chunk;
    }
  } catch (const net::HttpError& e) {
    throw e.context(std::string(messages_->unreadable));
  }
  return out;
}

}  // namespace tovra::decision::hosted
