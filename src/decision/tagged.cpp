/*
 * Decodes a tagged record in two passes over the same JSON value: read_tag() turns the tag into an
 * index into the caller's list, and read_fields() then hands the remaining members or elements to
 * the caller's callbacks. Nothing is kept between the passes, so both must be given the same value
 * and tag key. read_map() stands apart and passes on an object's members without a list of
 * expected keys.
 */
#include "decision/tagged.h"

#include <optional>
#include <vector>

namespace tovra::decision::tagged {

namespace {

std::size_t tag_index(const json::Ref& tag, std::span<const std::string_view> tags, TagForm form) {
  // Under kName a number falls through to the string check and is refused as a wrong type. With 4
  // tags, index 3 is accepted and 4 is refused.
  if (form == TagForm::kNameOrIndex && tag->is_number_unsigned()) {
    const auto index = tag->get<std::uint64_t>();
    if (index >= tags.size()) tag.invalid_value("variant index 0 <= i < " + std::to_string(tags.size()));
    return static_cast<std::size_t>(index);
  }
  if (!tag->is_string()) tag.invalid_type("variant identifier");
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == name) return i;
  tag.fail("unknown variant `" + name + "`, expected " + json::one_of(tags));
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

std::size_t read_tag(const json::Ref& value, std::string_view tag_key, std::span<const std::string_view> tags,
                     std::string_view what, TagForm form) {
  const std::string key(tag_key);
  if (value->is_array()) {
    if (value.size() == 0) value.fail("missing field `" + key + "`");
    return tag_index(value.at(0), tags, form);
  }
  if (!value->is_object()) value.invalid_type(what);
  std::optional<json::Ref> tag;
  for (const auto& member : value.members()) {
    // The scan goes on after a match, so a second tag is caught wherever it stands.
    if (member.key != tag_key) continue;
    if (tag) member.fail_key("duplicate field `" + key + "`");
    tag = member.value;
  }
  if (!tag) value.fail("missing field `" + key + "`");
  return tag_index(*tag, tags, form);
}

void read_fields(const json::Ref& value, std::string_view tag_key, std::string_view name,
                 std::span<const Field> fields, json::Unknown unknown) {
  if (value->is_array()) {
    // The size is unsigned: the guard keeps an empty array from wrapping to a huge count.
    const std::size_t n = value.size() > 0 ? value.size() - 1 : 0;  // the first element is the tag
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < n) {
        fields[i].read(value.at(i + 1));
        continue;
      }
      // Elements are matched by position, so only a field marked Default may lack one. With three
      // required fields and an array of the tag plus two elements, i stops at 2 and the error
      // reports length 2. The callbacks of fields 0 and 1 have run by then.
      if (fields[i].need == json::Need::Default) continue;
      value.fail("invalid length " + std::to_string(i) + ", expected struct variant " + std::string(name) + " with " +
                 elements(fields.size()));
    }
    if (n > fields.size())
      value.fail("invalid length " + std::to_string(n) + ", expected " + elements(fields.size()) + " in sequence");
    return;
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : value.members()) {
    if (member.key == tag_key) continue;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != member.key) ++i;
    if (i == fields.size()) {
      if (unknown == json::Unknown::Ignore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.key);
      const std::string field = "unknown field `" + std::string(member.key) + "`";
      member.fail_key(names.empty() ? field + ", there are no fields" : field + ", expected " + json::one_of(names));
    }
    if (seen[i]) member.fail_key("duplicate field `" + std::string(fields[i].key) + "`");
    // Marked before the read, and checked before it too, so a callback runs at most once per field
    // in the object form.
    seen[i] = true;
    fields[i].read(member.value);
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].need == json::Need::Required)
      value.fail("missing field `" + std::string(fields[i].key) + "`");
}

void read_map(const json::Ref& value, const std::function<void(std::string_view, const json::Ref&)>& read) {
  if (!value->is_object()) value.invalid_type("a map");
  for (const auto& member : value.members()) read(member.key, member.value);
}

}  // namespace tovra::decision::tagged
