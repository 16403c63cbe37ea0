/*
 * Parses JSON text strictly and then picks typed fields out of the parsed value. A callback adds
 * the depth and repeated-key rules that the JSON library does not enforce itself. Callers pass the
 * resulting value to record_fields, then hand the pointers it returns to the read functions, which
 * raise errors in the same wording.
 */
#include "config/detail/json_read.h"

#include <algorithm>
#include <set>
#include <vector>

namespace tovra::config::detail {

Json parse_json_text(std::string_view text) {
  // The library skips a byte order mark silently, so it has to be refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) throw Error("expected value at line 1 column 1");
  // One set per open object, innermost last: {"a":{"a":1}} passes because the inner "a" goes into
  // a new set, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> problem;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Returning false discards values but does not stop the parser, so the first problem is kept
    // and raised after parsing.
    if (problem) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Depth counts the containers already open, so the outermost has 0 and the 128th level, at
        // depth 127, is the first refused.
        if (depth >= 127) problem = "recursion limit exceeded";
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::parse_error& e) {
    // A rule broken earlier in the text takes precedence over a later syntax error.
    if (problem) throw Error(*problem);
    throw Error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double, such as 1e999, ends up here; this exception carries no byte
    // position.
    if (problem) throw Error(*problem);
    throw Error("invalid JSON");
  }
  if (problem) throw Error(*problem);
  return value;
}

Error invalid_type(const Json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case Json::value_t::null:
      what = "null";
      break;
    case Json::value_t::boolean:
      what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      what = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      what = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::string:
      what = "string " + value.dump();
      break;
    case Json::value_t::array:
      what = "sequence";
      break;
    default:
      what = "map";
      break;
  }
  return Error("invalid type: " + what + ", expected " + std::string(expected));
}

// The returned pointers refer into `value`, which must outlive them. A field present as JSON null
// gives a pointer to that null, not a null pointer.
std::vector<const Json*> record_fields(const Json& value, std::span<const std::string_view> fields,
                                       std::size_t required_in_array, std::string_view expected,
                                       std::span<const std::string_view> required_in_object) {
  std::vector<const Json*> out(fields.size(), nullptr);
  std::string plural = fields.size() == 1 ? " element" : " elements";
  if (value.is_array()) {
    if (value.size() < required_in_array || value.size() > fields.size()) {
      throw Error("invalid length " + std::to_string(value.size()) + ", expected " + std::string(expected) +
                  " with " + std::to_string(fields.size()) + plural);
    }
    // Fields past the end of a short array keep their null pointers.
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) throw invalid_type(value, expected);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(std::string(fields[i]));
    if (it != value.end()) out[i] = &*it;
  }
  for (auto name : required_in_object) {
    // Each required name must also be in `fields`, since the position indexes `out` without a
    // bounds check.
    auto pos = std::find(fields.begin(), fields.end(), name) - fields.begin();
    if (!out[pos]) throw Error("missing field `" + std::string(name) + "`");
  }
  return out;
}

std::string read_string(const Json& value) {
  if (!value.is_string()) throw invalid_type(value, "a string");
  return value.get<std::string>();
}

Uuid read_uuid(const Json& value) {
  if (!value.is_string()) throw invalid_type(value, "UUID");
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) throw Error("UUID parsing failed: invalid UUID text");
  return *id;
}

}  // namespace tovra::config::detail
