// UUID values: read from any of the usual text forms, always written in the
// 36-character lowercase hyphenated form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

namespace json {
class Ref;
}

class Uuid {
 public:
  // The nil UUID (all zero).
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads "67e55044-10b1-426f-9247-bb680e5fe0c8" (36 characters),
  // "67e5504410b1426f9247bb680e5fe0c8" (32 digits), the hyphenated form in
  // braces, or "urn:uuid:" (lowercase) followed by the hyphenated form.
  // Hex digits may be of either case. Returns nothing for anything else.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // Why `text` is not a UUID, in words for an error message (the text
  // itself is not repeated beyond one offending character).
  static std::string parse_error(std::string_view text);

  // A random (version 4) UUID from the operating system's random source.
  // Throws tovra::Error if no random bytes can be had.
  static Uuid random_v4();

  // The 36-character lowercase hyphenated form.
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// JSON reading: a string in any accepted form; otherwise
// "invalid type: ..., expected a UUID string", and a malformed string fails
// with "UUID parsing failed: <reason>".
void decode(const json::Ref& v, Uuid& out);

}  // namespace tovra

template <>
struct std::hash<tovra::Uuid> {
  std::size_t operator()(const tovra::Uuid& u) const noexcept;
};
