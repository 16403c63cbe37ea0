// One model turn of a chat run: the conversation sent to the provider as one
// streamed request (or handed to the local engine), the streamed text
// forwarded at once as "delta" events, and the turn's text and tool calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection.h"
#include "harness/dispatch.h"
#include "harness/driver/message.h"
#include "net/http.h"
#include "provider/client.h"
#include "provider/retry_delay.h"
#include "support/json.h"

namespace tovra::harness {

// What a turn gave: its text and its tool calls in order.
struct TurnOutcome {
  std::string text;
  std::vector<ToolCall> calls;
};

// Where the events of one turn go: its text and its usage collect here, and
// every other event goes out with emit(). One turn's sink; used by one
// thread at a time (the locks of a task-based design are not needed).
struct TurnSink {
  std::string text;
  json::Value* usage;  // the loop's usage slot, an object
  // The slot's members by key, so that a usage of many members merges in
  // linear time; only the sink changes the slot.
  json::MemberIndex usage_members{};
};

// The sink: a "delta" with text adds its text to the turn text; a "usage"
// whose "usage" is an object sets each member in the usage slot (a known key
// keeps its place, a new one goes last) and is never written; every event
// but "usage", a delta included, goes out unchanged with emit().
void forward_event(TurnSink& sink, json::Value event);

// The assistant message of a turn: its text as a text part when not empty,
// then one tool-call part per call with its arguments read as JSON (an empty
// id replaced by a fresh local call id). Throws "a tool name cannot be
// empty" or the JSON reader's error.
driver::AssistantMessage assistant_message(const TurnOutcome& outcome);

// The URL a turn posts to: the connection's endpoint, "/" and `path`; for
// gemini "{endpoint}/models/{model}:streamGenerateContent?alt=sse" with the
// model as one escaped path segment. Throws the URL parser's error, or
// "Invalid endpoint" for a gemini endpoint that cannot take path segments.
Url endpoint_url(const config::Connection& connection, std::string_view path, std::string_view model);

// The wait before the one resend after HTTP 429: a "retry-after" header of
// visible ASCII (and tabs) read with duration_at_start, else the wait a
// UTF-8 body names, else 1 second. Throws "The provider requested a
// rate-limit wait longer than 15 seconds (HTTP 429)." for more than 15 s.
provider::Duration rate_limit_wait(std::optional<std::string_view> retry_after, std::string_view body);

// Sends `request` with `client` and returns a response whose status is 2xx.
// A 429 answer has its body read (at most 65,536 bytes: "The provider rate
// limit response exceeded its size limit (HTTP 429)."), is waited out
// (cancellably) and the request is sent once more; that second answer goes
// to check_response whatever its status. No response at all is "Could not
// connect to the provider." with the client's error as cause.
net::Response send_with_rate_limit(const net::Client& client, const net::Request& request);

// Reads a successful streamed response of `kind`: every event goes first
// through decode_stream to `sink`, then to `observe` (which may throw to end
// the turn). Throws the stream errors of provider::read_stream.
void read_turn_stream(config::ProviderKind kind, net::Response& response, TurnSink& sink,
                      const std::function<void(const json::Value&)>& observe);

class Session;

// One model turn of the run with the step's tool definitions (the
// registry's JSON records, already checked by the loop); the turn's usage
// collects in `usage`, an object. A local conversation generates the answer
// itself (LocalConversation::run_turn). Otherwise the definitions are written
// into the native conversation, the request body (bounded by its request
// limit: "The conversation context reached its size limit. Start a new
// thread.") is posted as one streamed request with the key headers, HTTP 429
// is waited out and sent once more, and the stream's deltas go out through
// the sink while the round assembles the turn, whose provider-form messages
// are then appended to the native conversation. On success the message list
// holds the assistant message and the native boundary is recorded. Throws
// the turn's failure ("The provider did not finish a complete tool turn. No
// tools were executed." among them); rt::Cancelled when abandoned.
TurnOutcome provider_turn(Session& session, const std::vector<json::Value>& definitions, json::Value& usage);

}  // namespace tovra::harness
