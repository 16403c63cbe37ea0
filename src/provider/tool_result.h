// One executed tool call and its outcome, as the conversation formats write
// it back to a provider: made from the tool calls recorded with a request's
// messages and from the calls of a run.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace tovra::provider {

// An image a tool returned: its MIME type and its bytes in standard base64,
// as the tool gave them (never decoded or checked here).
struct Image {
  std::string media_type;
  std::string data;

  friend bool operator==(const Image&, const Image&) = default;
};

// A plain value; copies are deep.
struct ToolResult {
  std::string id;         // the call's id, as the provider gave it or as made for it
  std::string name;       // the tool's name
  std::string arguments;  // the call's arguments as JSON text, unchanged
  std::vector<Image> images;
  json::Value result;     // the tool's result
  bool failed = false;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

}  // namespace tovra::provider
