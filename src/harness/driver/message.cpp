/*
 * Translates image types to and from their MIME names through one shared table, and makes local
 * ids for tool calls.
 */
#include "harness/driver/message.h"

#include <array>
#include <utility>

#include "support/uuid.h"

namespace tovra::harness::driver {

namespace {
// Both lookups scan this table, so a new image type needs a row here and a larger array size.
constexpr std::array<std::pair<ImageMediaType, std::string_view>, 4> kImageTypes = {{
    {ImageMediaType::kJpeg, "image/jpeg"},
    {ImageMediaType::kPng, "image/png"},
    {ImageMediaType::kGif, "image/gif"},
    {ImageMediaType::kWebp, "image/webp"},
}};
}  // namespace

std::optional<ImageMediaType> image_media_type(std::string_view name) noexcept {
  for (const auto& [type, text] : kImageTypes)
    if (text == name) return type;
  return std::nullopt;
}

std::string_view name(ImageMediaType type) noexcept {
  for (const auto& [t, text] : kImageTypes)
    if (t == type) return text;
  // Reached only by a value without a row; the four declared types all have one.
  return "image/png";
}

std::string new_call_id() { return "call_" + Uuid::random_v4().to_string(); }

}  // namespace tovra::harness::driver
