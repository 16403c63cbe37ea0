// The agent-run driver's form of a conversation: the messages the run loop
// hands the driver each step, and the definitions of the offered tools.
//
// Plain value types; copies are deep, nothing here is shared or locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"

namespace tovra::harness::driver {

// The image types the driver carries in tool results.
enum class ImageMediaType { kJpeg, kPng, kGif, kWebp };

// The type whose MIME name equals `name` byte for byte ("image/jpeg",
// "image/png", "image/gif", "image/webp"), or nothing.
std::optional<ImageMediaType> image_media_type(std::string_view name) noexcept;
// The MIME name of `type`.
std::string_view name(ImageMediaType type) noexcept;

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// Image bytes in standard base64, as the tool returned them.
struct ImageData {
  std::string data;
  ImageMediaType media_type = ImageMediaType::kPng;
  friend bool operator==(const ImageData&, const ImageData&) = default;
};

// A JSON value handed back by a tool as it is.
struct JsonContent {
  json::Value value;
  friend bool operator==(const JsonContent&, const JsonContent&) = default;
};

// Anything the driver keeps but does not look into (an image in a user
// message, reasoning in an assistant message).
struct OtherPart {
  json::Value value;
  friend bool operator==(const OtherPart&, const OtherPart&) = default;
};

using ToolResultContent = std::variant<Text, ImageData, JsonContent>;

// The outcome of one tool call. A result answers a call when their `id`s
// are equal and their `call_id`s are equal (both none, or both the same).
struct ToolResultPart {
  std::string id;                      // the tool-call id
  std::optional<std::string> call_id;  // the provider's separate call id, if any
  std::string name;                    // the tool's name (never empty)
  std::vector<ToolResultContent> content;
  friend bool operator==(const ToolResultPart&, const ToolResultPart&) = default;
};

// One tool call of an assistant turn.
struct ToolCallPart {
  std::string id;
  std::optional<std::string> call_id;
  std::string name;
  json::Value arguments;
  friend bool operator==(const ToolCallPart&, const ToolCallPart&) = default;
};

using UserPart = std::variant<Text, ToolResultPart, OtherPart>;
using AssistantPart = std::variant<Text, ToolCallPart, OtherPart>;

struct SystemMessage {
  std::string text;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};
struct UserMessage {
  std::vector<UserPart> parts;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct AssistantMessage {
  std::vector<AssistantPart> parts;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

using Message = std::variant<SystemMessage, UserMessage, AssistantMessage>;

// One tool offered to the model: its name, what it does, and the JSON
// schema of its arguments (an object).
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// A fresh local tool-call id, "call_" followed by a random UUID, for a call
// or result that came without one. Throws tovra::Error when no random bytes
// can be had.
std::string new_call_id();

}  // namespace tovra::harness::driver
