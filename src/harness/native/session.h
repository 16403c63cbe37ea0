// The conversation of a chat run against a remote provider, kept in that
// provider's own wire format from the first request to the last, so that
// what the provider returned (reasoning items, signatures, call ids, parts)
// goes back to it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection.h"
#include "harness/driver/message.h"
#include "harness/native/wire.h"
#include "provider/chat_request.h"
#include "provider/tool_result.h"
#include "support/json.h"

namespace tovra::harness::native {

// One run's native conversation: the request body template, the items of
// the conversation in provider form, and the endpoint path. Used by one task
// at a time; holds no locks. Failing operations throw tovra::Error without a
// cause and, unless said otherwise, leave the session unchanged.
//
// Per family (S a summary text):
//   family      key        system slot                    output limit                   start
//   Responses   input      "instructions"                 "max_output_tokens"            0
//   Anthropic   messages   "system"                       "max_tokens"                   0
//   Gemini      contents   "systemInstruction" parts      generationConfig.maxOutputTokens 0
//   Ollama      messages   first item's "content"         options.num_predict            1
//   chat        messages   first item's "content"         "max_tokens"                   1
// The start offset counts the leading system item of the Ollama and chat
// conversations, which belongs to no message and is never compacted away.
class Session {
 public:
  // Largest request body in bytes until set_request_limit().
  static constexpr std::uint64_t kDefaultRequestLimit = 2'000'000;

  // Session::new: builds the first request with provider::payload (its
  // error passes unchanged), takes the array under the family's
  // conversation key ("Missing conversation" when there is none), writes
  // `instructions` into the system slot and then the family's defaults
  // (Responses: "include": ["reasoning.encrypted_content"],
  // "max_output_tokens": 8192; Gemini: "generationConfig":
  // {"maxOutputTokens": 8192}; Ollama: "options": {"num_predict": 8192}),
  // and replays each message's recorded tool calls before the message's own
  // item: the assistant's calls, then their results; a message with
  // recorded tools and empty content gets no item of its own. Throws the
  // conversion's errors of provider::convert_historical_tools, the JSON
  // reader's error for Anthropic and Ollama arguments that do not parse,
  // and "This provider does not support portable tool history." for Gemini.
  Session(const config::Connection& connection, const provider::ChatRequest& request,
          std::string_view instructions);

  config::ProviderKind kind() const noexcept { return kind_; }
  Family family() const noexcept { return family_; }
  // The body template. It still holds the first conversation under the
  // conversation key; request_body() puts the current one in its place.
  const json::Value& body() const noexcept { return body_; }
  // The conversation items in provider form, in order.
  const std::vector<json::Value>& conversation() const noexcept { return conversation_; }
  // The start offset, then for each request message the conversation length
  // after its items; fixed once built (the harness keeps its own copy).
  const std::vector<std::size_t>& positions() const noexcept { return positions_; }
  // The endpoint path of provider::payload ("gemini" is only a marker).
  const std::string& path() const noexcept { return path_; }
  // The member name that holds the conversation in the body.
  std::string_view conversation_key() const noexcept;
  // The leading items that belong to no message: 1 for Ollama and chat
  // completions, else 0.
  std::size_t start_offset() const noexcept;

  std::uint64_t request_limit() const noexcept { return request_limit_; }
  void set_request_limit(std::uint64_t limit) noexcept { request_limit_ = limit; }

  // A copy of the body whose conversation member holds conversation(), the
  // body of the next request. Only copies.
  json::Value request_body() const;

  // Appends provider-form items at the end of the conversation: the
  // messages of Round::finish after a completed turn.
  void append(std::vector<json::Value> items);

  // Writes `text` into the system slot. Never fails.
  void set_instructions(std::string_view text);

  // Removes the output-limit member (for Gemini and Ollama only the inner
  // one; their outer object stays, possibly empty), then, with a limit,
  // writes it anew as the last member of its object. Never fails.
  void set_output_limit(std::optional<std::uint64_t> limit);

  // Merges host provider parameters into the body, member by member in
  // order: "store" must be false ("Response storage must remain
  // disabled."); "provider", "reasoning", "max_tokens", "service_tier",
  // "cache_control", "reasoning_effort", "prompt_cache_key",
  // "max_completion_tokens" and "prompt_cache_retention" are copied as
  // given; any other name throws "Unsupported host provider parameter:
  // {name}". Throws "Provider parameters must be an object." for any other
  // JSON value. Members merged before a failure stay.
  void set_parameters(const json::Value& parameters);

  // Replaces the body's "tools" with the family form of `definitions`
  // (none at all for an empty list). A definition that cannot be written
  // throws the JSON writer's error, and "tools" stays removed.
  void set_tools(const std::vector<driver::ToolDefinition>& definitions);

  // Appends one turn's tool results, in call order, in the family's form:
  // chat completions and Ollama one tool message per record and then one
  // images message per record with images; Responses one output item per
  // record; Anthropic one user message with every tool_result block; Gemini
  // one user message with every function response part, each followed by
  // its image parts (the last two also for an empty list). Throws
  // "Unsupported image media type." for a type other than image/jpeg,
  // image/png, image/gif and image/webp, appending nothing.
  void results(const std::vector<provider::ToolResult>& records);

  // Replaces the items from the start offset up to `position` (not
  // included) by one user item holding `summary`, and returns the start
  // offset; an item that was at p >= position is then at
  // p - position + offset + 1. Throws tovra::Error for a position outside
  // the start offset to the conversation length, changing nothing.
  std::size_t compact_prefix(std::size_t position, std::string_view summary);

 private:
  config::ProviderKind kind_;
  Family family_;
  json::Value body_;
  std::vector<json::Value> conversation_;
  std::vector<std::size_t> positions_;
  std::string path_;
  std::uint64_t request_limit_ = kDefaultRequestLimit;
};

// The member `name` of `value` when `value` is an object and the member a
// string of at least one byte; else throws "Missing tool {name}.".
std::string require_tool_field(const json::Value& value, std::string_view name);

// A tool result record as the driver's tool-result part: its id as the
// tool-call id (a fresh local id when empty) with no provider call id, its
// name ("a tool name cannot be empty" when empty), then its result (a text
// part for a JSON string, else a JSON part) and one image part per image
// ("Unsupported image media type." for a type the driver lacks). `failed` is
// not carried.
driver::ToolResultPart tool_result_part(const provider::ToolResult& record);

}  // namespace tovra::harness::native
