// Small helpers over nlohmann::ordered_json shared by the question, answer
// and layout code. Internal to the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/error.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_decision/unicode.h"

namespace mevaro_decision::detail {

using Json = nlohmann::ordered_json;

// The name of a value's JSON kind as messages show it.
inline const char* kind_name(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// A value as model text: a JSON string's own text (no quotes), any other
// value as Python's json.dumps(value, ensure_ascii=False) writes it.
inline std::string text_of(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return pyjson::dumps(v, false);
}

// Whether a description says nothing: null or the empty string.
inline bool is_blank(const Json& v) noexcept {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A copy of `v` made without recursion: nlohmann's own copy constructor
// recurses once per nesting level, and caller-built values may nest deeper
// than the stack allows.
inline Json deep_copy(const Json& v) {
  if (!v.is_structured()) return v;
  Json root = v.is_array() ? Json::array() : Json::object();
  struct Frame {
    const Json* src;
    Json* dst;
  };
  std::vector<Frame> stack{{&v, &root}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.src->is_array()) {
      auto& arr = f.dst->get_ref<Json::array_t&>();
      arr.reserve(f.src->size());
      for (const auto& item : *f.src) {
        if (item.is_structured()) {
          arr.emplace_back(item.is_array() ? Json::array() : Json::object());
        } else {
          arr.emplace_back(item);
        }
      }
      // The array is complete now, so pointers into it stay valid.
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (arr[i].is_structured()) stack.push_back({&(*f.src)[i], &arr[i]});
      }
    } else {
      auto& obj = f.dst->get_ref<Json::object_t&>();
      obj.reserve(f.src->size());
      for (auto it = f.src->begin(); it != f.src->end(); ++it) {
        const Json& item = it.value();
        obj.emplace_back(it.key(), item.is_structured()
                                       ? (item.is_array() ? Json::array() : Json::object())
                                       : item);
      }
      std::size_t i = 0;
      for (auto it = f.src->begin(); it != f.src->end(); ++it, ++i) {
        if (it.value().is_structured()) stack.push_back({&it.value(), &(obj.begin() + i)->second});
      }
    }
  }
  return root;
}

// The member `key` of an object, or nullptr when `obj` is not an object or
// the member is absent or JSON null.
inline const Json* member(const Json& obj, const char* key) noexcept {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Error::Invalid "question {quoted id}: {message}".
inline Error quoted_question_error(std::string_view id, std::string_view message) {
  std::string text = "question ";
  text += pyjson::quoted(id);
  text += ": ";
  text += message;
  return Error::invalid(std::move(text));
}

// The message of the layouts that read choice criteria only as an object.
inline constexpr std::string_view kChoiceCriteriaObject =
    "this model takes choice criteria as an object of label -> description; write a list of labels as "
    "{\"label\": null, ...}";

// Whether Python's str.isspace() holds for the code point.
inline bool is_py_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` with every non-overlapping occurrence of `needle`, found left to
// right, replaced by one blank. An empty needle matches at every character
// boundary: a blank before each character and one at the end.
inline std::string blank_out(std::string_view text, std::string_view needle) {
  std::string out;
  if (needle.empty()) {
    out.reserve(text.size() * 2 + 1);
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      unicode::decode_utf8(text, i);
      out += ' ';
      out.append(text.substr(start, i - start));
    }
    out += ' ';
    return out;
  }
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, i)) {
    out.append(text.substr(i, hit - i));
    out += ' ';
    i = hit + needle.size();
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace mevaro_decision::detail
