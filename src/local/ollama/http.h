// The loopback model server's HTTP/1.1 layer: one bounded request read from a
// connection, and whole JSON answers written back. Hand-written on purpose:
// the server accepts only the small subset of HTTP below and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/fd.h"
#include "support/json.h"

namespace tovra::local::ollama {

// Limits of one request.
inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kMaxHead = 8192;                  // CR LF CR LF starts at 8188 or earlier
inline constexpr size_t kMaxBody = 131072;                // Content-Length
inline constexpr size_t kMaxBuffered = kMaxHead + kMaxBody;  // while the head's end is not found

// How long, and how many bytes, Stream::finish waits for and drops after an
// answer before the connection is closed.
inline constexpr std::chrono::seconds kLingerTime{1};
inline constexpr size_t kLingerBytes = 1 << 20;

// One side of a connection. Used by one thread at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads once into `buf` (waiting cancellably); 0 means end of stream.
  // Throws tovra::Error with the OS error text, or rt::Cancelled.
  virtual size_t read(std::span<char> buf) = 0;
  // Writes all of `data` (waiting cancellably while the peer is slow).
  // Throws tovra::Error with the OS error text, or rt::Cancelled.
  virtual void write(std::string_view data) = 0;
  // Ends a complete answer before the stream is destroyed: ends the sending
  // side, then reads and drops what the peer still sends until it closes,
  // for at most kLingerTime or kLingerBytes. A socket closed with request
  // bytes unread is reset, and the reset drops the answer's unsent end.
  // Cancellable; read errors end it quietly. The default does nothing.
  virtual void finish() {}
};

// A connected TCP socket; closed when destroyed. Writes never raise SIGPIPE.
class Socket : public Stream {
 public:
  // Takes `fd` and makes it non-blocking.
  explicit Socket(rt::UniqueFd fd);
  size_t read(std::span<char> buf) override;
  void write(std::string_view data) override;
  void finish() override;
  int fd() const noexcept { return fd_.get(); }

 private:
  rt::UniqueFd fd_;
};

// One request as read_request found it.
struct HttpRequest {
  std::string method;  // as sent
  std::string path;    // as sent: no decoding, the query is part of it
  std::string body;    // exactly Content-Length bytes
  // Every Host and Origin header value, trimmed, for loopback_client.
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
};

// The search for the end of a request head (the first CR LF CR LF) in a
// buffer that only grows at its end. Each call looks only at the bytes added
// since the last one and the three before them, where a terminator may have
// begun, so a head that arrives a byte at a time is searched in linear time.
class HeadEndSearch {
 public:
  // The offset of the first CR LF CR LF in `buffer`, or npos. `buffer` must
  // begin with the whole buffer of every earlier call.
  size_t find(std::string_view buffer);
  // Bytes looked at so far, over all calls.
  size_t examined() const noexcept { return examined_; }

 private:
  size_t from_ = 0;  // no terminator starts before this offset
  size_t examined_ = 0;
};

// Reads one request from `stream`: the head up to CR LF CR LF within the
// limits above, then exactly Content-Length body bytes. Returns the request,
// or the text of the first fault ("Incomplete HTTP request", "Request too
// large", "HTTP headers too large", the UTF-8 error, "Missing method",
// "Missing path", "HTTP/1.1 is required", "Duplicate content length", the
// integer parser's text, "Chunked requests are not supported", "Request
// exceeds 128 KiB", "Unexpected request data", "Incomplete request body", or
// a read error's text) as an Error. Cancellable.
HttpRequest read_request(Stream& stream);
// The same, finding the head's end with `search` (a fresh one).
HttpRequest read_request(Stream& stream, HeadEndSearch& search);

// Whether a request may come from a web page on another site: a Host that is
// present and is not 127.0.0.1, localhost or [::1] (with any port), or an
// Origin whose host is not one of those. Local programs send a loopback Host
// and no Origin; a page that reaches the port through DNS rebinding or a
// cross-site form does not.
bool loopback_client(const HttpRequest& request);

// "OK", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed",
// "Content Too Large", "Service Unavailable", else "Internal Server Error".
std::string_view reason_phrase(uint16_t status) noexcept;

// Writes the status line, the JSON headers with the body's length, and
// `body` as compact JSON (json::dump_line), in two complete writes. Throws the write error.
void write_response(Stream& stream, uint16_t status, const json::Value& body);

// write_response with the body {"error": message}.
void write_error(Stream& stream, uint16_t status, std::string_view message);

// `text` read as an unsigned 64-bit decimal number with an optional leading
// "+", or the parser's text: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::optional<uint64_t> parse_u64(std::string_view text, std::string* error);

}  // namespace tovra::local::ollama
