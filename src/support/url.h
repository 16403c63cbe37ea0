// Absolute URLs, parsed the way browsers parse them (the WHATWG URL Standard's
// basic URL parser with no base URL), and written back in their canonical form.
//
// Browser-style parsing differs from RFC 3986 parsers on lenient inputs:
// surrounding spaces are ignored, tabs and newlines vanish, "\" counts as "/"
// in http-like URLs, host names are lower-cased and run through IDNA, and IP
// addresses come out canonical ("http://127.1" has the host "127.0.0.1").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tovra {

// What kind of host a URL has. kNone means the URL has no host at all (as
// "mailto:x" or "sc:/p"); kEmpty is the empty host of "file:///p" or "sc://".
enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// One parsed absolute URL. A plain value: copyable, and safe to share between
// threads while nobody modifies it.
class Url {
 public:
  // Parses `input` as an absolute URL. Bytes that are not valid UTF-8 are read
  // as U+FFFD. Throws tovra::Error with the message "invalid URL" and one
  // cause naming what is wrong (for example "invalid port number").
  static Url parse(std::string_view input);
  // Parses `input` as a URL relative to `base` (as a Location header is read
  // against the URL that answered it): "/p", "p", "?q", "//host/p" and, in
  // http-like URLs, "\\host\\p" resolve as the standard says; an absolute
  // URL ignores the base. Fails as parse() does, and also for a relative
  // input against a file: base, which nothing here needs.
  static Url parse(std::string_view input, const Url& base);

  // The scheme, lower-cased, without the ":" ("https").
  const std::string& scheme() const noexcept { return scheme_; }
  // True for the schemes with special parsing rules: ftp, file, http, https,
  // ws and wss.
  bool is_special() const noexcept;

  // User name and password, percent-encoded; empty when absent (the standard
  // does not tell an empty user name from none).
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // Removes the user name and password.
  void clear_credentials() noexcept {
    username_.clear();
    password_.clear();
  }

  // The host's kind, and the host as the URL writes it: a lower-case ASCII
  // domain, dotted-decimal IPv4, compressed IPv6 in brackets ("[::1]"), an
  // opaque host percent-encoded, or "" for kNone and kEmpty.
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::kNone; }
  const std::string& host() const noexcept { return host_; }
  // The address of an kIpv4 host (host order) or kIpv6 host (eight 16-bit
  // pieces); zero for other kinds.
  uint32_t ipv4() const noexcept { return ipv4_; }
  const std::array<uint16_t, 8>& ipv6() const noexcept { return ipv6_; }

  // The port, or none when it was absent or the scheme's default (":443" on
  // https is dropped while parsing).
  std::optional<uint16_t> port() const noexcept { return port_; }
  // port(), else the scheme's default port, else none.
  std::optional<uint16_t> port_or_default() const noexcept;

  // A URL "cannot take path segments" when its path is opaque: a scheme with
  // no host and a path not starting with "/" ("mailto:a@b", "data:,x").
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // The path segments, percent-encoded; empty for an opaque path.
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  // The path as written in href: "/a/b", or the opaque path text.
  std::string pathname() const;

  // Query and fragment without their "?" / "#", percent-encoded. None and
  // empty differ: "https://a/?" has an empty query, "https://a/" none.
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // The whole URL in canonical form. Parsing href() gives an equal URL.
  std::string href() const;

  // Removes the last path segment when it is empty ("/models/" becomes
  // "/models"). Does nothing for an opaque path or an empty segment list.
  void pop_path_segment_if_empty();
  // Appends `segment` as one path segment, percent-encoding every character
  // that could end or split it ("/" becomes "%2F", "%" becomes "%25"). A
  // segment of "." or ".." is skipped, since it would walk the path on the
  // next parse. Throws tovra::Error ("invalid URL") for an opaque path.
  void push_path_segment(std::string_view segment);
  // Appends "name=value" to the query, form-urlencoded (space as "+"), after
  // an "&" when the query is not empty; a missing query becomes one.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::kNone;
  std::string host_;
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::string opaque_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme (80 for "http"), none for others and
// for "file".
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace tovra
