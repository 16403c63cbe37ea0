// Loose, type-checked reads from the parsed tokenizer file. Every helper
// throws LoadError naming the field on a wrong type.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace mevaro_tokenizer::detail {

using Json = nlohmann::json;

// The "type" of a component object; `what` names the component in messages.
inline std::string component_type(const Json& j, const char* what) {
  if (!j.is_object()) throw LoadError(std::string(what) + " must be an object");
  auto it = j.find("type");
  if (it == j.end() || !it->is_string())
    throw LoadError(std::string(what) + " has no string field `type`");
  return it->get<std::string>();
}

inline bool get_bool(const Json& j, const char* key, bool dflt) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) throw LoadError(std::string("field `") + key + "` must be a boolean");
  return it->get<bool>();
}

inline std::string get_string(const Json& j, const char* key, const std::string& dflt) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_string()) throw LoadError(std::string("field `") + key + "` must be a string");
  return it->get<std::string>();
}

// True with `out` set when the field is present and non-null.
inline bool get_opt_string(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_string()) throw LoadError(std::string("field `") + key + "` must be a string");
  out = it->get<std::string>();
  return true;
}

inline const Json& get_array(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array())
    throw LoadError(std::string("field `") + key + "` must be an array");
  return *it;
}

// A token id: a non-negative integer that fits in 32 bits.
inline std::uint32_t to_id(const Json& v, const std::string& what) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(x);
  } else if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x >= 0 && x <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(x);
  }
  throw LoadError(what + " must be an integer id between 0 and 4294967295");
}

}  // namespace mevaro_tokenizer::detail
