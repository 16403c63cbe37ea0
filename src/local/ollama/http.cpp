/*
 * Reads one bounded HTTP/1.1 request from a Stream and writes one JSON answer back, over a
 * non-blocking socket whose waits can be cancelled. read_request gathers bytes until the blank
 * line that ends the head, checks the head as UTF-8, splits it into lines and then takes exactly
 * the declared body. It only collects the Host and Origin values, so a caller has to ask
 * loopback_client before acting on the request. Socket::finish belongs after the last write,
 * because it ends the sending side.
 */
#include "local/ollama/http.h"

#include <sys/socket.h>

#include <cerrno>

#include "rt/cancel.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"
#include "support/url.h"

namespace tovra::local::ollama {

namespace {

// The code point starting at `s[i]` of valid UTF-8, and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the length, and the mask on the next line strips its length bits. U+3000
  // is E3 80 80: length 3, mask 0x0F, so c starts at 3 and two shifts by six make 0x3000.
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The pieces of `line` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  // npos means that no token is open. Tokens open only at a non-space, so leading, trailing or
  // doubled spaces give no empty token.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    size_t len = 1;
    const bool space = text::is_white_space(decode_at(line, i, len));
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

// Reads once and appends what arrived; returns the count.
size_t read_more(Stream& stream, std::string& buffer, size_t max) {
  char scratch[kReadChunk] = {};
  // `max` lets the body loop ask for no more than the bytes it still lacks.
  const size_t n = stream.read(std::span<char>(scratch, max < kReadChunk ? max : kReadChunk));
  buffer.append(scratch, n);
  return n;
}

// The brackets are part of the IPv6 name, so a bare ::1 does not match.
bool loopback_name(std::string_view host) {
  return host == "127.0.0.1" || text::eq_ignore_ascii_case(host, "localhost") || host == "[::1]";
}

// A Host header value: a loopback name, optionally followed by ":digits".
bool loopback_host_header(std::string_view value) {
  std::string_view name = value;
  const size_t colon = value.rfind(':');
  // A colon inside the brackets belongs to the address. In "[::1]" the last colon is at 2, before
  // the bracket at 4, so the whole value is the name; in "[::1]:8080" it is at 5 and starts the
  // port.
  if (colon != std::string_view::npos && !(value.starts_with('[') && colon < value.find(']'))) {
    const std::string_view port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = value.substr(0, colon);
  }
  return loopback_name(name);
}

bool loopback_origin(std::string_view value) {
  try {
    const Url url = Url::parse(value);
    return url.has_host() && loopback_name(url.host());
  } catch (const Error&) {
    return false;  // "null" and anything else without a host
  }
}

}  // namespace

// Non-blocking mode makes a stalled send return EAGAIN, so that write waits in rt::wait_fd, where
// it can be cancelled, and not in the kernel call.
Socket::Socket(rt::UniqueFd fd) : fd_(std::move(fd)) { rt::set_nonblocking(fd_.get()); }

size_t Socket::read(std::span<char> buf) { return rt::read_some(fd_.get(), buf); }

void Socket::write(std::string_view data) {
  while (!data.empty()) {
    // A peer that keeps up never leads to the wait below, so cancellation is also checked before
    // each send.
    rt::check_cancelled();
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0) {
      throw Error("failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      rt::wait_fd(fd_.get(), POLLOUT);
    } else if (errno != EINTR) {
      // EINTR falls through to here without a throw, and the loop sends the same bytes again.
      throw Error(os_error_text(errno));
    }
  }
}

void Socket::finish() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return;
  // The end time is fixed once, so a peer that trickles bytes cannot prolong the wait.
  const rt::Clock::time_point until = rt::Clock::now() + kLingerTime;
  char scratch[16384];
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    if (rt::wait_fd_until(fd_.get(), POLLIN, until) == 0) return;
    const ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, 0);
    if (n > 0) dropped += static_cast<size_t>(n);
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

std::optional<uint64_t> parse_u64(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<uint64_t> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  // One plus sign is dropped. A lone "+" or a second sign is then an invalid digit.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum without overflowing. After 1844674407370955161
    // a digit 5 passes and gives exactly UINT64_MAX; for a digit 6 the bound is
    // 1844674407370955160, so it fails.
    if (value > (UINT64_MAX - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

size_t HeadEndSearch::find(std::string_view buffer) {
  // A terminator that starts before the last three bytes already seen
  // would have been found then.
  if (buffer.size() < 4) return std::string_view::npos;
  const size_t at = buffer.find("\r\n\r\n", from_);
  if (at != std::string_view::npos) {
    examined_ += at + 4 - from_;
    return at;
  }
  examined_ += buffer.size() - from_;
  // Up to three bytes of a terminator may already be here. If 100 bytes end in CR LF CR, the next
  // search starts at 97 and finds the terminator once the LF arrives.
  from_ = buffer.size() - 3;
  return std::string_view::npos;
}

HttpRequest read_request(Stream& stream) {
  HeadEndSearch search;
  return read_request(stream, search);
}

HttpRequest read_request(Stream& stream, HeadEndSearch& search) {
  std::string buffer;
  size_t head_end = 0;
  for (;;) {
    if (read_more(stream, buffer, kReadChunk) == 0) throw Error("Incomplete HTTP request");
    // Checked before the search, so a buffer over the limit is refused even if its newest bytes
    // complete the head.
    if (buffer.size() > kMaxBuffered) throw Error("Request too large");
    const size_t at = search.find(buffer);
    if (at == std::string::npos) continue;
    if (at > kMaxHead - 4) throw Error("HTTP headers too large");
    head_end = at + 4;
    break;
  }
  // The lines and tokens below are views into `buffer`, which must stay unchanged until their text
  // has been copied into `request`.
  const std::string_view head(buffer.data(), head_end);
  if (auto bad = text::check_utf8(head)) throw Error(bad->message());

  // The head ends in two line breaks, so the last two pieces are empty. They have no colon and the
  // header loop skips them.
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) {
      lines.push_back(head.substr(pos));
      break;
    }
    lines.push_back(head.substr(pos, next - pos));
    pos = next + 2;
  }

  HttpRequest request;
  const auto tokens = split_white_space(lines.front());
  if (tokens.empty()) throw Error("Missing method");
  if (tokens.size() < 2) throw Error("Missing path");
  if (tokens.size() < 3 || tokens[2] != "HTTP/1.1") throw Error("HTTP/1.1 is required");
  request.method = tokens[0];
  request.path = tokens[1];

  std::optional<uint64_t> content_length;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (text::eq_ignore_ascii_case(name, "content-length")) {
      // A second length is refused even when it equals the first, so the body has a single
      // possible end.
      if (content_length) throw Error("Duplicate content length");
      std::string why;
      content_length = parse_u64(value, &why);
      if (!content_length) throw Error(why);
    } else if (text::eq_ignore_ascii_case(name, "transfer-encoding")) {
      throw Error("Chunked requests are not supported");
    } else if (text::eq_ignore_ascii_case(name, "host")) {
      request.hosts.emplace_back(value);
    } else if (text::eq_ignore_ascii_case(name, "origin")) {
      request.origins.emplace_back(value);
    }
  }

  const uint64_t length = content_length.value_or(0);
  // Tested before more of the body is read, so an oversized declaration costs no further memory.
  if (length > kMaxBody) throw Error("Request exceeds 128 KiB");
  request.body = buffer.substr(head_end);
  // Body bytes that came with the head are already in the buffer. More than declared, such as 7
  // for a length of 5, is an error and not the start of another request.
  if (request.body.size() > length) throw Error("Unexpected request data");
  while (request.body.size() < length) {
    if (read_more(stream, request.body, length - request.body.size()) == 0) throw Error("Incomplete request body");
  }
  return request;
}

// Each value must pass, so one foreign Host among several is enough to refuse. A request without
// either header passes.
bool loopback_client(const HttpRequest& request) {
  for (const auto& host : request.hosts)
    if (!loopback_host_header(host)) return false;
  for (const auto& origin : request.origins)
    if (!loopback_origin(origin)) return false;
  return true;
}

std::string_view reason_phrase(uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

void write_response(Stream& stream, uint16_t status, const json::Value& body) {
  // The body is made first because the head states its size in bytes.
  const std::string text = json::dump_line(body);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason_phrase(status);
  head += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  stream.write(head);
  stream.write(text);
}

void write_error(Stream& stream, uint16_t status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  write_response(stream, status, body);
}

}  // namespace tovra::local::ollama
