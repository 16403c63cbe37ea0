// A 128-bit UUID read from any standard text form and written as 36
// lowercase characters with hyphens.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::config::detail {

class Uuid {
 public:
  Uuid() = default;
  // Reads the hyphenated form, 32 digits, the braced hyphenated form or the
  // "urn:uuid:" form, digits in either case; nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);
  // The 8-4-4-4-12 lowercase form.
  std::string to_string() const;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tovra::config::detail
