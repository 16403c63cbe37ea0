// Streamed provider answers: cutting the body into lines, reading the lines
// as events of the connection's wire family, and taking the visible text,
// the token usage, the end of the answer and in-stream failures out of each
// event.
//
// Tool calls, reasoning and the structure of the assistant turn are not read
// here; the caller reads them from the same events (with chat_delta_pieces
// for the text and reasoning of chat-completions content, so that both
// read it alike).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_kind.h"
#include "net/http.h"
#include "support/json.h"

namespace tovra::provider {

// Cuts the bytes of one response body into complete lines. Not thread-safe;
// one decoder serves one body.
class StreamDecoder {
 public:
  // Most bytes that may wait for a line end.
  static constexpr std::size_t kMaxPending = 4'000'000;

  // Appends `chunk` and hands every line it completes to `on_line`, in
  // order: each line cut at a line feed, checked to be UTF-8 and trimmed of
  // white space at both ends (so "\r\n" endings vanish and blank lines come
  // back empty). Bytes after the last line feed stay for the next push.
  // Throws "Provider stream event exceeded the size limit." when more than
  // kMaxPending bytes would wait for a line end, and the UTF-8 error
  // ("invalid utf-8 sequence of 1 bytes from index 3") for a line that is
  // not UTF-8, but only after every line completed before the failing one
  // has been handed out, so how the body was cut into chunks never changes
  // the lines or the errors. What `on_line` throws passes through. The
  // decoder is not to be used after an error.
  void push(std::string_view chunk, const std::function<void(std::string)>& on_line);

  // Bytes waiting for a line end.
  std::size_t pending() const noexcept { return buffer_.size(); }
  // Hands out the waiting bytes and leaves the decoder empty.
  std::string take_pending() noexcept { return std::move(buffer_); }

 private:
  std::string buffer_;
};

// Receives the harness-style events of decode_stream:
//   {"type":"delta","text":...}  visible text exactly as received;
//   {"type":"usage","usage":...} a copy of the provider's usage value.
using StreamSink = std::function<void(json::Value)>;

// Reads one parsed event of `kind`'s wire family: hands its text deltas,
// then its usage, to `sink` (zero or more calls, synchronously) and returns
// true when the event ends the response. Members missing or of another JSON
// type than a rule reads are skipped. Throws, sending nothing for that
// event, "The provider interrupted the response. Check your model settings
// and try again." for a non-null top-level "error" or a "type" of
// "response.incomplete", "response.failed" or "error"; throws "The provider
// blocked this prompt." for a Gemini event with a block reason, after its
// deltas and usage. Keeps no state; sink errors pass through.
//
//   openai (Responses)   delta: "response.output_text.delta" /
//                        "response.refusal.delta"; usage and end:
//                        "response.completed" (usage null when absent)
//   anthropic            delta: delta.type "text_delta"; usage:
//                        message.usage, then usage; end: "message_stop"
//   gemini               delta: text parts of the first candidate that are
//                        not thoughts; usage: usageMetadata; end: a
//                        finishReason
//   ollama               delta: message.content; usage and end: done true
//                        ({"input_tokens","output_tokens"} from the counts)
//   any other kind       chat completions: the text pieces of
//                        choices[0].delta (chat_delta_pieces); usage:
//                        usage; end: choices[0].finish_reason
bool decode_stream(config::ProviderKind kind, const json::Value& event, const StreamSink& sink);

// Hands out the text of one chat-completions `delta`, piece by piece in
// order, each a JSON string and whether it is reasoning: "content" when it
// is a string, or, when it is an array of parts, the "text" of each part of
// type "text" and the texts of the "text" parts nested in the "thinking"
// of each part of type "thinking" (reasoning); other parts are skipped.
// Then "refusal" when a string, shown as text as the Responses refusal is.
// "reasoning_content" and "reasoning" are the caller's. Never throws by
// itself.
void chat_delta_pieces(const json::Value& delta, const std::function<void(const json::Value& text, bool reasoning)>& piece);

// Called with each parsed event of a stream; returns true when the event
// ends the response.
using StreamEventHandler = std::function<bool(const json::Value& event)>;

// Reads a streamed body chunk by chunk and hands each event, parsed, to
// `on_event` in arrival order. Lines are framed as the family sends them:
// for ollama each line is one JSON event; for every other kind only "data:"
// lines carry one (the rest of the line, trimmed), and other lines (event
// names, comments, blank lines) are skipped. The payload "[DONE]" ends the
// response without being parsed; empty payloads are skipped. Reading goes on
// after the end of the response until the body ends. Not thread-safe.
class StreamReader {
 public:
  // Most body bytes one response may have.
  static constexpr std::size_t kMaxResponse = 8'000'000;

  // `max_response` replaces kMaxResponse (for measuring long streams).
  StreamReader(config::ProviderKind kind, StreamEventHandler on_event, std::size_t max_response = kMaxResponse);

  // Takes the next chunk of the body. Throws "Provider response exceeded the
  // size limit." past max_response bytes in all, the StreamDecoder errors,
  // "Invalid provider stream event." with the JSON reader's error as cause
  // for a payload that is not JSON, and whatever `on_event` throws.
  void push(std::string_view chunk);

  // The body has ended: text left without a final line break is read as a
  // last line, its "data:" prefix optional for every kind (and a payload
  // that is not JSON throws the JSON reader's own error). Then throws "The
  // provider connection ended before the response finished." unless
  // "[DONE]" or an event that ends the response has been seen.
  void finish();

  // True once "[DONE]" or an event that ends the response has been seen.
  bool complete() const noexcept { return complete_; }

 private:
  void handle(const std::string& line, bool last);

  config::ProviderKind kind_;
  StreamEventHandler on_event_;
  StreamDecoder decoder_;
  std::size_t max_response_;
  std::size_t received_ = 0;
  bool complete_ = false;
};

// Reads the body of a successful `response` to its end through a
// StreamReader. Throws its errors and the HTTP client's error when reading
// fails; rt::Cancelled passes through.
void read_stream(config::ProviderKind kind, net::Response& response, const StreamEventHandler& on_event);

}  // namespace tovra::provider
