// Reading records from JSON with the error texts users see: "missing field
// `x`", "duplicate field `x`", "invalid type: string \"x\", expected ...",
// "invalid length N, expected ...".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/detail/uuid.h"
#include "support/error.h"

namespace tovra::config::detail {

using Json = nlohmann::ordered_json;

// Parses `text` as one JSON value: nesting beyond 127 levels, a leading byte
// order mark and a key repeated within one object are refused. Throws Error
// describing the fault and its position, never quoting the input.
Json parse_json_text(std::string_view text);

// "invalid type: <what value is>, expected <expected>".
Error invalid_type(const Json& value, std::string_view expected);

// Reads a record written as an object or as an array of its fields in order.
// `fields` lists the field names; `required` how many leading ones an array
// must give at least; `expected` names the record ("struct Connection").
// Returns one pointer per field, null when absent. Throws the texts above.
std::vector<const Json*> record_fields(const Json& value, std::span<const std::string_view> fields,
                                       std::size_t required_in_array, std::string_view expected,
                                       std::span<const std::string_view> required_in_object);

std::string read_string(const Json& value);
Uuid read_uuid(const Json& value);

}  // namespace tovra::config::detail
