// One model turn assembled from the provider's stream, in the provider's own
// wire format: the assistant's text and reasoning, its content blocks,
// output items or parts, and its tool calls, exactly as they were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/provider_kind.h"
#include "support/json.h"

namespace tovra::harness::native {

// One call of a turn: its id, the tool's name and the arguments as JSON text.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What a completed turn leaves: the assistant's message or messages in
// provider form (to append to the native conversation) and its tool calls
// in order.
struct RoundOutput {
  std::vector<json::Value> messages;
  std::vector<ToolCall> calls;
};

// Blocks by key, in key order: Anthropic content blocks by "index",
// Responses output items by position, Gemini parts and Ollama tool calls by
// arrival, chat-completions tool calls by their "index".
using Blocks = std::map<std::uint64_t, json::Value>;

// A turn being received. Not thread-safe: one turn's task feeds it (behind
// its own lock when shared). A failed push ends the turn; the round is then
// dropped, not pushed again.
class Round {
 public:
  // Highest event "index" (129 blocks, 0 to 128).
  static constexpr std::uint64_t kMaxIndex = 128;
  // Highest chat-completions tool-call index (64 calls).
  static constexpr std::uint64_t kMaxToolCallIndex = 63;
  // Longest arguments text of one call, in bytes.
  static constexpr std::size_t kMaxArguments = 600'000;

  // Takes one parsed stream event of `kind`'s family. Members missing or of
  // another JSON type than a rule reads are skipped, as are events that
  // match no rule. Throws, per family:
  //   every kind   "Too many response blocks." for an "index" above 128
  //   openai       "Missing response output." for "response.completed"
  //                without an output array
  //   anthropic    "Missing content block." for a text, thinking or
  //                signature delta before its block started
  //   anthropic, gemini, chat completions
  //                "The provider stopped before completing the turn
  //                ({reason})." for a stop or finish reason that does not
  //                end a complete turn
  //   ollama       "The provider reached its output limit." for done_reason
  //                "length"
  //   chat completions
  //                "Missing tool call index." (a call delta whose "index"
  //                is not a non-negative integer, unless it has none, or
  //                null, and a non-empty "id": that call goes after the
  //                ones held), "Too many tool calls in one turn." (index
  //                above 63), "Invalid reasoning fragment."
  //                (a repeated detail's text, data, summary or signature
  //                that is neither a string nor null)
  void push(config::ProviderKind kind, const json::Value& event);

  // True once the provider reported the end of a complete turn.
  bool complete() const noexcept { return complete_; }

  // Consumes the round: the messages and calls of the turn. Call only when
  // complete(). Ids made for calls without one are
  // "tovra-{uuid}-{block key}", one random UUID per turn. Throws "Invalid
  // tool arguments; no tools executed." (the parser's error as cause) for
  // joined Anthropic arguments that are not JSON (empty or white-space
  // arguments keep the block's start input, {} when it had none); "Missing
  // tool block."; "Missing tool {field}."; "The provider reused a tool call
  // ID."; "Tool arguments exceeded the size limit." No call is returned
  // after a failure.
  RoundOutput finish(config::ProviderKind kind) &&;

  // What has been gathered so far (tests and diagnostics).
  const std::string& text() const noexcept { return text_; }
  const std::string& reasoning() const noexcept { return reasoning_; }
  const Blocks& blocks() const noexcept { return blocks_; }
  const std::vector<json::Value>& reasoning_details() const noexcept { return reasoning_details_; }

 private:
  void push_responses(const json::Value& event);
  void push_anthropic(const json::Value& event, std::uint64_t index);
  void push_gemini(const json::Value& event);
  void push_ollama(const json::Value& event);
  void push_chat(const json::Value& event);
  void merge_reasoning_detail(const json::Value& detail);

  // Held reasoning details with an index are found through classes: an
  // index and a type read with every number as a double (absent counts as
  // a type). A later detail merges into the first held detail of its class
  // whose type, as it is now, equals its own; a merge replaces that type
  // with an equal one, which stays in the class. Within a class that
  // differs only in integers past a double's precision (2^53), numbers
  // are found through their own index.
  struct DetailClass {
    std::uint64_t index;
    std::optional<json::Value> type;  // the first type seen in the class
    bool operator==(const DetailClass& other) const;
  };
  struct DetailClassHash {
    std::size_t operator()(const DetailClass& key) const noexcept;
  };
  // A held detail with an index: its place in reasoning_details_ and its
  // members by key.
  struct HeldDetail {
    std::size_t position;
    json::MemberIndex members;
  };
  struct HeldClass {
    std::vector<HeldDetail> held;  // in the order of their positions
    // For a class whose type is a number: the held details (by their place
    // in `held`) whose type is now a fraction, and those whose type is now
    // the integer that keys them.
    std::set<std::size_t> fractions;
    std::map<__int128, std::set<std::size_t>> integers;
  };
  HeldDetail* held_detail_for(HeldClass& found, const json::Value* type);
  void note_number_type(HeldClass& found, std::size_t place, const json::Value& type, bool add);

  std::string text_;
  std::string reasoning_;
  std::vector<json::Value> reasoning_details_;
  std::unordered_map<DetailClass, HeldClass, DetailClassHash> held_details_;
  Blocks blocks_;
  // The members of Anthropic blocks by key, for the deltas joined onto them.
  std::map<std::uint64_t, json::MemberIndex> block_members_;
  std::map<std::uint64_t, std::string> tool_arguments_;
  bool complete_ = false;
};

// The chat-completions call block at `index`, created when absent as
// {"type": "function", "id": "", "function": {"name": "", "arguments": ""}}.
json::Value& chat_tool_call_delta(Blocks& blocks, std::uint64_t index);

// The block at `index`; throws "Missing content block." when there is none.
json::Value& require_content_block(Blocks& blocks, std::uint64_t index);

}  // namespace tovra::harness::native
