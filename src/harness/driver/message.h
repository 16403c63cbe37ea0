// The conversation as the agent-run driver keeps it: system, user and
// assistant messages made of parts. The chat harness keeps its message list
// in this form beside the provider's own wire form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"

namespace tovra_harness::driver {

namespace json = tovra::json;

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// An image in standard base64 with one of the media types image_media_type
// accepts.
struct Image {
  std::string media_type;
  std::string data;
  friend bool operator==(const Image&, const Image&) = default;
};

// A JSON value handed to or received from a tool.
struct JsonPart {
  json::Value value;
  friend bool operator==(const JsonPart&, const JsonPart&) = default;
};

// Anything else a message may carry (reasoning, provider extras), kept as is.
struct OtherPart {
  json::Value value;
  friend bool operator==(const OtherPart&, const OtherPart&) = default;
};

using ToolContent = std::variant<Text, Image, JsonPart>;

// The answer to one tool call. A call matches its result when both ids are
// equal and both provider call ids are equal (both absent, or both equal).
struct ToolResultPart {
  std::string id;
  std::optional<std::string> provider_call_id;
  std::vector<ToolContent> content;
  friend bool operator==(const ToolResultPart&, const ToolResultPart&) = default;
};

struct ToolCallPart {
  std::string id;
  std::optional<std::string> provider_call_id;
  std::string name;
  json::Value arguments;
  friend bool operator==(const ToolCallPart&, const ToolCallPart&) = default;
};

using UserPart = std::variant<Text, ToolResultPart, Image, OtherPart>;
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
  std::optional<std::string> id;
  std::vector<AssistantPart> parts;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

using Message = std::variant<SystemMessage, UserMessage, AssistantMessage>;

// A fresh local call id for a call or result that came without one:
// "call_" and a random version-4 UUID. Throws tovra::Error when no random
// bytes can be had.
std::string local_call_id();

// True for the media types images may have: "image/jpeg", "image/png",
// "image/gif" and "image/webp" (exact bytes).
bool is_image_media_type(std::string_view media_type) noexcept;

// An image part; throws tovra::Error "Unsupported image media type." for any
// other media type.
Image image(std::string media_type, std::string data);

// A user message holding one text part.
UserMessage user_text(std::string text);

}  // namespace tovra_harness::driver
