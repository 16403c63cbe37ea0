/*
 * Converts between UUID text and the sixteen bytes a Uuid holds, makes random ids and reads ids
 * from JSON. Uuid::parse chooses the layout by text length, checks any wrapper and leaves the
 * digits to read_digits, giving no reason when it refuses. decode then calls Uuid::parse_error,
 * which scans the text again to find one, so the two must agree on the accepted forms.
 */
#include "support/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/random.h>

#include "json_core/keyed_hash.h"
#include "support/error.h"
#include "support/json.h"
#include "support/text.h"

namespace tovra {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `s`; when `hyphenated`, hyphens are required
// exactly at indexes 8, 13, 18 and 23 and nowhere else.
std::optional<Uuid> read_digits(std::string_view s, bool hyphenated) {
  // Uuid::parse passes 32 characters, or 36 with four hyphen places, so at most 32 digits are
  // stored. A longer text would write past the array.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair goes into the high half: "6" then "7" gives 0x60, then 0x67.
    bytes[nibble / 2] = std::uint8_t(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return Uuid(bytes);
}

// The bytes of the character that starts `s`, by its lead byte (at most
// four bytes; not checked here).
std::string_view first_char(std::string_view s) {
  // Needs a nonempty `s`. A character cut off by the end of the text gives a shorter view, which
  // the caller's UTF-8 check then refuses.
  const unsigned char lead = s[0];
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(0, len);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  switch (text.size()) {
    case 32: return read_digits(text, false);
    case 36: return read_digits(text, true);
    case 38:
      if (text.front() == '{' && text.back() == '}') return read_digits(text.substr(1, 36), true);
      return std::nullopt;
    case 45:
      if (text.starts_with("urn:uuid:")) return read_digits(text.substr(9), true);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string Uuid::parse_error(std::string_view text) {
  std::string_view body = text;
  // Only a bare text can be meant as the 32-digit form; braces and the URN
  // prefix always wrap the hyphenated one.
  bool simple = false;
  if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
  else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
  else simple = true;
  // Positions count bytes of the whole text from 1: a bad character right after "urn:uuid:" is
  // reported at 9 + 0 + 1 = 10.
  const std::size_t offset = std::size_t(body.data() - text.data());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = body[i];
    if (c != '-' && hex_value(char(c)) < 0) {
      std::string shown;
      if (c >= 0x20 && c < 0x7F) {
        shown = std::string(1, char(c));
      } else if (c >= 0x80 && text::is_utf8(first_char(body.substr(i)))) {
        shown = std::string(first_char(body.substr(i)));  // one whole character
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
        shown = hex;
      }
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             shown + "` at " + std::to_string(offset + i + 1);
    }
  }
  if (simple && body.find('-') == std::string_view::npos)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(body.size());
  // Digits in braces without hyphens also get here, and are reported as one group.
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5) return "invalid group count: expected 5, found " + std::to_string(groups);
  static const std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  // The count above guarantees five groups, which keeps `group` inside kLengths. The loop runs one
  // step past the last character to close the final group. Groups are numbered from 0 in the
  // message.
  std::size_t group = 0, len = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (len != kLengths[group])
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kLengths[group]) + ", found " + std::to_string(len);
      ++group;
      len = 0;
    } else {
      ++len;
    }
  }
  // Reached only for text that Uuid::parse accepts, since all characters and group lengths were
  // right.
  return "failed to parse a UUID";
}

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so keep asking for
  // the rest.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Could not get random bytes", errno);
    }
    got += std::size_t(n);
  }
  // Only the top bits are replaced: 0xFF becomes 0x4F here and 0xBF in byte 8. The other 122 bits
  // stay random.
  bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits per byte put these hyphens at text indexes 8, 13, 18 and 23, where read_digits
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

void decode(const json::Ref& v, Uuid& out) {
  if (!v->is_string()) v.invalid_type("a UUID string");
  const auto& text = v->get_ref<const std::string&>();
  auto parsed = Uuid::parse(text);
  // The reason is worked out only after a failed parse, so accepted strings are scanned once.
  if (!parsed) v.fail("UUID parsing failed: " + Uuid::parse_error(text));
  out = *parsed;
}

}  // namespace tovra

// Keyed: ids are read from outside, and a sender must not choose their buckets.
std::size_t std::hash<tovra::Uuid>::operator()(const tovra::Uuid& u) const noexcept {
  // Hashes the raw bytes, in line with operator==: equal ids give the same input whatever text
  // form they came from.
  return json_core::keyed_hash(std::string_view(reinterpret_cast<const char*>(u.bytes().data()), u.bytes().size()));
}
