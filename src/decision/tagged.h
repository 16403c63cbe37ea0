// Reading records that are internally tagged: the variant is named by one
// member of the object ("type", "kind") that may stand anywhere among the
// others, or by the first element of the array form. The decision records
// share this form, and the error texts the app shows for it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/json.h"

namespace tovra::decision::tagged {

// How a tag may name its variant: by name only, or also by its position in
// the list of tags (an unsigned integer).
enum class TagForm { kName, kNameOrIndex };

// Returns the index into `tags` of the variant `value` names. `what` is the
// expected part for a value that is neither an object nor an array, such as
// "internally tagged enum Question". Throws tovra::Error: "missing field
// `type`" (also for an empty array), "duplicate field `type`",
// "invalid type: ..., expected variant identifier" for a tag that is neither
// a string nor (with kNameOrIndex) an unsigned integer, "unknown variant
// `x`, expected one of `a`, `b`, `c`", and for an index past the end
// "invalid value: integer `7`, expected variant index 0 <= i < 4".
std::size_t read_tag(const json::Ref& value, std::string_view tag_key, std::span<const std::string_view> tags,
                     std::string_view what, TagForm form = TagForm::kName);

// One field of a variant: its key, whether it may be left out, and how its
// value is read.
struct Field {
  std::string_view key;
  json::Need need;
  std::function<void(const json::Ref&)> read;
};

// Reads the fields of the variant `name` (such as "Question::Noul") from
// `value`, whose tag read_tag() has already read: for an object every member
// except the tag, for an array the elements after the first. Unknown keys
// are skipped or refused ("unknown field `x`, expected `endpoint`"); a field
// given twice is refused; the first missing field in declared order is
// reported ("missing field `x`"). An array too short fails with
// "invalid length N, expected struct variant <name> with M elements" (N and
// M count the elements after the tag); one too long with "invalid length N,
// expected M elements in sequence". Throws tovra::Error.
void read_fields(const json::Ref& value, std::string_view tag_key, std::string_view name,
                 std::span<const Field> fields, json::Unknown unknown);

// Reads an object into an ordered map, one member at a time, so that a key
// given twice keeps its last value. `read` is called with each key and
// value. Anything but an object fails with "invalid type: ..., expected a
// map".
void read_map(const json::Ref& value, const std::function<void(std::string_view, const json::Ref&)>& read);

}  // namespace tovra::decision::tagged
