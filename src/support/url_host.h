// Host parsing and writing for Url: domains through IDNA, IPv4 with its
// shorthand forms, IPv6, and opaque hosts. Internal to support/url*.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/url.h"

namespace tovra::url_detail {

// A parsed host. `text` is its written form (IPv6 with brackets).
struct Host {
  HostKind kind = HostKind::kNone;
  std::string text;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

// Parses the host text between the authority's "@" and port. `opaque` is true
// for non-special schemes, whose hosts are not domains. Throws the URL error
// on failure.
Host parse_host(std::string_view input, bool opaque);

// Dotted decimal and compressed-hex forms.
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

// The URL error: message "invalid URL", cause `kind`.
[[noreturn]] void fail(const char* kind);

}  // namespace tovra::url_detail
