// The definitions of the five project tools offered to the model: names,
// descriptions and JSON parameter schemas, fixed text.
#pragma once

#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::tools {

// {"name", "description", "parameters": {"type": "object", "properties",
// "required", "additionalProperties": false}}, keys in that order.
json::Value definition(std::string_view name, std::string_view description, json::Value properties,
                       json::Value required);

// list_files, read_file, create_file, edit_file and run_command, in that
// order. Built anew on each call; never fails.
std::vector<json::Value> definitions();

}  // namespace tovra::tools
