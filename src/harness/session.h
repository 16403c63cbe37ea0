// A chat run's conversation, held twice and kept aligned: as the driver's
// message list and in the form that is actually sent, either the native
// conversation in the provider's wire format or the local model's
// conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/compaction/compaction.h"
#include "harness/dispatch.h"
#include "harness/driver/message.h"
#include "harness/input.h"
#include "harness/native/session.h"
#include "provider/tool_result.h"

namespace tovra::harness {

struct TurnSink;

// The local model's conversation, as the turns, the compaction and the
// results of a run use it. The local inference engine implements it.
class LocalConversation {
 public:
  virtual ~LocalConversation() = default;

  virtual const std::string& instructions() const = 0;
  // The output limit in tokens (2,048 unless the run gave one).
  virtual std::uint64_t output_limit() const = 0;

  // One model turn: generates the assistant's answer under the run's
  // generation permit with the step's tool definitions, handing its "delta"
  // and "usage" events to forward_event(sink, ...) while it runs, and keeps
  // the answer (its tool calls pending until push_tool_results). Returns the
  // turn's tool calls in order, each with an id, a name and its arguments as
  // JSON text. Throws the engine's failures ("The local model requested an
  // unavailable tool.", "The local model repeated a tool call ID.");
  // rt::Cancelled when the run is abandoned.
  virtual std::vector<ToolCall> run_turn(const std::vector<driver::ToolDefinition>& definitions,
                                         TurnSink& sink) = 0;

  // Replaces the first `count` messages (history entries one each, a tool
  // pair two) by one literal user message holding `summary`. Throws
  // "Compaction would split a local tool pair." or "Invalid local compaction
  // boundary.", changing nothing. Does not rebuild the message list.
  virtual void compact(std::size_t count, std::string_view summary) = 0;
  // Stores one turn's results with the pending calls as one pair. Throws
  // "The local text model does not support image tool results." for any
  // image, changing nothing.
  virtual void push_tool_results(const std::vector<provider::ToolResult>& results) = 0;
  // Rebuilds the local message list from the instructions, the history and
  // the exchanges, and stores the output limit (2,048 without one).
  virtual void rebuild(std::string_view instructions, bool has_limit, std::uint64_t limit) = 0;
};

// What the local conversation of a run of the built-in kind is made from.
struct LocalSetup {
  std::string model_id;              // its catalog id
  std::filesystem::path model_file;  // the installed model
  std::uint32_t context_size = 8'192;
  std::string_view system_prompt;    // becomes literal_message("system", ...)
  // The request's messages, roles already checked ("user" or "assistant"),
  // each with its recorded tools.
  const std::vector<provider::Message>* messages = nullptr;
  std::optional<std::uint64_t> output_limit;  // none: 2,048 tokens
};

// Builds the local conversation over an engine of the installed model, which
// loads on the first turn and serves the whole run. Throws the local
// conversation's errors (a history entry whose recorded tools cannot be
// replayed among them).
std::unique_ptr<LocalConversation> open_local_conversation(const LocalSetup& setup);

// The run's output-limit option.
struct OutputLimit {
  enum class Kind { kDefault, kNone, kLimit };
  Kind kind = Kind::kDefault;  // leave the provider's default, remove any limit, or set one
  std::uint64_t value = 0;     // the limit, for kLimit
};

// The driver's form of one request message: its text (an assistant message
// without text has no part). Recorded tools live only in the native or
// local conversation.
driver::Message driver_message(const provider::Message& message);

// One per run, used by the run's loop only, one operation at a time.
class Session {
 public:
  // A run against a remote provider. The message list holds one message per
  // request message; the native positions start as native.positions().
  Session(Input input, native::Session native, std::optional<compaction::Compaction> compaction,
          OutputLimit output_limit);
  // A run of the local model.
  Session(Input input, std::unique_ptr<LocalConversation> local, std::optional<compaction::Compaction> compaction,
          OutputLimit output_limit);

  // The run's request, connection and key.
  const Input& input() const noexcept { return input_; }

  // A copy of the message list.
  std::vector<driver::Message> conversation() const { return messages_; }
  const std::vector<driver::Message>& messages() const noexcept { return messages_; }
  // Appends a message (the assistant's answer of a turn); call
  // record_native_boundary() after it.
  void append(driver::Message message) { messages_.push_back(std::move(message)); }

  // Raises the model-call counter (0 when the run starts) and returns it.
  std::uint64_t raise_model_calls() noexcept { return ++model_calls_; }

  // Null when the run is local (or remote, for local()).
  native::Session* native() noexcept { return native_ ? &*native_ : nullptr; }
  LocalConversation* local() noexcept { return local_.get(); }
  // Where each message begins in the native conversation, and its length
  // last; empty for a local run.
  const std::vector<std::size_t>& native_positions() const noexcept { return native_positions_; }

  // Compacts when compaction::summarize finds a boundary V: the native
  // conversation's prefix up to message V becomes one summary item (or the
  // local conversation is compacted and rebuilt), and messages 0 to V-1
  // become one user message holding the summary. Returns whether it
  // compacted. Throws the local conversation's errors with nothing changed.
  bool compact_conversation();

  // With a native conversation, appends its current length to the native
  // positions; without one, does nothing.
  void record_native_boundary();

  // Records one turn's tool results in the sent conversation and appends one
  // user message of their tool-result parts. Throws the conversions' and the
  // conversation's errors ("Unsupported image media type.", the local image
  // refusal) with the message list unchanged.
  void results(const std::vector<provider::ToolResult>& records);

  // Writes the instructions and the output-limit option into the sent
  // conversation.
  void configure(std::string_view instructions);

 private:
  Input input_;
  std::optional<compaction::Compaction> compaction_;
  OutputLimit output_limit_;
  std::vector<driver::Message> messages_;
  std::uint64_t model_calls_ = 0;
  std::vector<std::size_t> native_positions_;
  std::unique_ptr<LocalConversation> local_;
  std::optional<native::Session> native_;
};

}  // namespace tovra::harness
