/*
 * Turns the host text of a URL into a kind, an address and a canonical text, or throws. parse_host
 * picks the route: a leading "[" means IPv6, an opaque host is checked and percent-encoded, and
 * the rest is percent-decoded, read as UTF-8, converted to an ASCII domain and, when its last
 * label is numeric, read again as IPv4. Addresses are written back from their numeric value, so
 * different spellings of one address give the same text. The IDNA processor is built on first use
 * and kept for later calls.
 */
#include "support/url_host.h"

#include <unicode/uidna.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/text.h"

namespace tovra::url_detail {

void fail(const char* kind) { throw Error("invalid URL", {kind}); }

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that is_hex accepts; others reach the last line and give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits after it
// is kept, and domain_to_ascii later refuses it.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One dotted part of an IPv4 address: decimal, "0x" hex or "0" octal. Values
// saturate well above 2^32 so that long digit runs cannot overflow.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is no number, so "1..2" fails in parse_ipv4. A bare "0x" passes this test, has
  // no digits left after its prefix and yields 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (c >= '0' && c < '0' + (radix == 16 ? 10 : radix)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap lies above every limit parse_ipv4 compares with (at most 2^32), so a capped value is
    // still refused there.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

uint32_t parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail("invalid IPv4 address");
  }
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the limit is 1 << 24 and the address is 1 + (127 << 24), or 127.0.0.1. A single number has the
  // limit 1 << 32, which needs the 64-bit type.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

// Takes the text without its brackets. `piece` is the next slot to fill; `compress` is the slot of
// the first group after "::", or -1 while none was seen. Groups are stored from the left as they
// are read, and those after "::" move to the end once the text is used up.
std::array<uint16_t, 8> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // Bytes are widened as unsigned, so -1 can only mean the end of the text and not a 0xFF byte.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [] { fail("invalid IPv6 address"); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') bad();
    p += 2;
    // The "::" stands for at least one zero piece, so the counter moves on without storing
    // anything.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) bad();
    if (at(p) == ':') {
      if (compress != -1) bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) bad();
      // The digits just read as hex belong to the first decimal number, so step back and read them
      // again. The IPv4 tail fills two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) bad();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            bad();
          }
        }
        if (at(p) < '0' || at(p) > '9') bad();
        while (at(p) >= '0' && at(p) <= '9') {
          int digit = at(p) - '0';
          if (v4 == -1) {
            v4 = digit;
          } else if (v4 == 0) {
            bad();
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) bad();
          ++p;
        }
        // Two decimal numbers share a piece, high byte first: 192 and 168 give 192 * 256 + 168 =
        // 0xC0A8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must have something after it, so "1:" fails. In "1::" the second colon is
      // left for the test at the top of the loop.
      if (at(p) == -1) bad();
    } else if (at(p) != -1) {
      bad();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // `swaps` is the number of slots filled after "::". For "::1", compress is 1 and piece is 2,
    // so one swap takes the 1 from slot 1 to slot 7 and leaves a zero behind. Working from the
    // last group down keeps their order.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    bad();
  }
  return address;
}

// Percent-encodes the C0 controls and every byte above "~".
std::string encode_c0(std::string_view in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A "%" passes through unchanged, so escapes already in an opaque host are not escaped twice.
  for (unsigned char c : in) {
    if (c < 0x20 || c > 0x7e) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One UTS #46 processor for the whole program: browsers' settings
// (non-transitional, bidi and joiner checks, no STD3 rules). ICU's IDNA
// objects are immutable once built, so concurrent use is safe.
const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A failed setup is remembered as null, and domain_to_ascii then refuses each name that needs
    // IDNA.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// Plain ASCII names skip ICU, but a label starting with "xn--" in either case goes through it, so
// that its encoded form is checked.
bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

std::string domain_to_ascii(const std::string& domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result = text::to_ascii_lowercase(domain);
  } else {
    const UIDNA* processor = idna();
    if (processor == nullptr) fail("invalid international domain name");
    // Lenient parsing ignores what only DNS registration cares about: label
    // and name lengths, empty labels and hyphen placement.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    // If the buffer is too small, ICU returns the length it needs and the second attempt uses
    // that. Status and info start fresh each time, because ICU calls do nothing when handed a
    // failed status.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t len = uidna_nameToASCII_UTF8(processor, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<size_t>(len) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) fail("invalid international domain name");
      out.resize(static_cast<size_t>(len));
      break;
    }
    result = std::move(out);
  }
  // Both routes meet here. The character check has to follow decoding: "a%2Fb" is "a/b" by now,
  // and its "/" would end the host when the written URL is parsed again.
  if (result.empty()) fail("invalid international domain name");
  for (unsigned char c : result) {
    if (forbidden_domain_char(c)) fail("invalid domain character");
  }
  return result;
}

}  // namespace

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // A strict comparison lets the first of two equal runs win, and `best` starting at 1 leaves a
    // lone zero piece written as "0".
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == compress) {
      // A piece before the run has already written its colon, so one more makes "::". The pieces
      // 1, 0, 0, 2, 0, 0, 0, 3 give "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 15;
      // Leading zeros are dropped, but the last digit is written regardless, so 0x00a0 gives "a0"
      // and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Host parse_host(std::string_view input, bool opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) fail("invalid IPv6 address");
    host.kind = HostKind::kIpv6;
    host.ipv6 = parse_ipv6(input.substr(1, input.size() - 2));
    host.text = serialize_ipv6(host.ipv6);
    return host;
  }
  if (opaque) {
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) fail("invalid host character");
    }
    host.kind = input.empty() ? HostKind::kEmpty : HostKind::kOpaque;
    host.text = encode_c0(input);
    return host;
  }
  std::string domain = text::utf8_lossy(percent_decode(input));
  std::string ascii = domain_to_ascii(domain);
  if (ends_in_number(ascii)) {
    host.kind = HostKind::kIpv4;
    host.ipv4 = parse_ipv4(ascii);
    host.text = serialize_ipv4(host.ipv4);
    return host;
  }
  host.kind = HostKind::kDomain;
  host.text = std::move(ascii);
  return host;
}

}  // namespace tovra::url_detail
