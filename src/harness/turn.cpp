/*
 * Runs one model turn. provider_turn picks the local engine or native_turn, which builds the
 * request, sends it with at most one resend after HTTP 429 and reads the stream. Each stream event
 * takes two paths: decoded into the TurnSink, which gathers text and usage and emits everything
 * but usage, and raw into the round, which assembles the calls and the provider-form messages. The
 * sent conversation gets the answer first; then the message list gets it and the native boundary
 * is recorded.
 */
#include "harness/turn.h"

#include "harness/native/round.h"
#include "harness/native/session.h"
#include "harness/session.h"
#include "provider/stream.h"
#include "rt/cancel.h"
#include "rt/harness_events.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/text.h"
#include "support/url.h"

namespace tovra::harness {

namespace {

constexpr std::size_t kRateLimitBodyLimit = 65'536;
constexpr provider::Duration kLongestRateLimitWait{15, 0};
constexpr provider::Duration kDefaultRateLimitWait{1, 0};

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string read_rate_limit_body(net::Response& response) {
  std::string body;
  while (auto chunk = response.next_chunk()) {
    // Tested before the append, so the body never grows past the limit: with 65,000 bytes held, a
    // chunk of 536 still fits and one of 537 throws.
    if (body.size() + chunk->size() > kRateLimitBodyLimit)
      throw Error("The provider rate limit response exceeded its size limit (HTTP 429).");
    body += *chunk;
  }
  return body;
}

}  // namespace

void forward_event(TurnSink& sink, json::Value event) {
  auto type = event.find("type");
  const bool typed = type != event.end() && type->is_string();
  if (typed && *type == "delta") {
    auto text = event.find("text");
    if (text != event.end() && text->is_string()) sink.text += text->get_ref<const std::string&>();
  }
  // A usage event stops here even when its "usage" is missing or not an object. Members merge one
  // by one, so a later event that carries a single key leaves the values of the other keys in
  // place.
  if (typed && *type == "usage") {
    auto usage = event.find("usage");
    if (usage != event.end() && usage->is_object())
      for (auto it = usage->begin(); it != usage->end(); ++it)
        sink.usage_members.slot(*sink.usage, it.key()) = std::move(*it);
    return;
  }
  emit(std::move(event));
}

driver::AssistantMessage assistant_message(const TurnOutcome& outcome) {
  driver::AssistantMessage message;
  if (!outcome.text.empty()) message.parts.emplace_back(driver::Text{outcome.text});
  for (const ToolCall& call : outcome.calls) {
    if (call.name.empty()) throw Error("a tool name cannot be empty");
    json::Value arguments = json::parse(call.arguments);
    message.parts.emplace_back(driver::ToolCallPart{call.id.empty() ? driver::new_call_id() : call.id,
                                                    std::nullopt, call.name, std::move(arguments)});
  }
  return message;
}

Url endpoint_url(const config::Connection& connection, std::string_view path, std::string_view model) {
  const std::string base = connection.base_url();
  if (connection.provider != config::ProviderKind::kGemini) return Url::parse(base + "/" + std::string(path));
  Url url = Url::parse(base + "/models/");
  if (url.has_opaque_path()) throw Error("Invalid endpoint");
  // The trailing slash of "/models/" counts as an empty last segment. Dropping it first lets the
  // model follow "/models/" directly, without an empty segment between them.
  url.pop_path_segment_if_empty();
  url.push_path_segment(std::string(model) + ":streamGenerateContent");
  url.append_query_pair("alt", "sse");
  return url;
}

provider::Duration rate_limit_wait(std::optional<std::string_view> retry_after, std::string_view body) {
  std::optional<provider::Duration> wait;
  if (retry_after && visible_ascii(*retry_after)) wait = provider::duration_at_start(*retry_after);
  // The body is consulted only when the header gave no wait. A header wait of 20 seconds therefore
  // throws below even if the body names 2 seconds; exactly 15 seconds passes.
  if (!wait && text::is_utf8(body)) wait = provider::retry_delay_from_provider_body(body);
  if (!wait) wait = kDefaultRateLimitWait;
  if (*wait > kLongestRateLimitWait)
    throw Error("The provider requested a rate-limit wait longer than 15 seconds (HTTP 429).");
  return *wait;
}

net::Response send_with_rate_limit(const net::Client& client, const net::Request& request) {
  // A copy for the resend; requests own their bodies, so this cannot fail.
  const net::Request replay = request;
  net::Response response = provider::send(client, request);
  if (response.status() != 429) return provider::check_response(std::move(response));
  std::optional<std::string> header;
  if (auto value = response.header("retry-after")) header = std::string(*value);
  // Reading the body before the wait makes an oversized one fail at once.
  const std::string body = read_rate_limit_body(response);
  const provider::Duration wait = rate_limit_wait(header, body);
  rt::sleep_for(wait.to_chrono());
  return provider::check_response(provider::send(client, replay));
}

void read_turn_stream(config::ProviderKind kind, net::Response& response, TurnSink& sink,
                      const std::function<void(const json::Value&)>& observe) {
  const provider::StreamSink to_sink = [&sink](json::Value event) { forward_event(sink, std::move(event)); };
  provider::read_stream(kind, response, [&](const json::Value& event) {
    // The end flag is held back until observe has run, so that the round also sees the event that
    // ends the stream.
    const bool ended = provider::decode_stream(kind, event, to_sink);
    observe(event);
    return ended;
  });
}

namespace {

std::vector<driver::ToolDefinition> tool_definitions(const std::vector<json::Value>& definitions) {
  std::vector<driver::ToolDefinition> out;
  // A missing name or description becomes an empty string and missing parameters become null,
  // which are the values responses_tool_definition leaves out.
  for (const json::Value& d : definitions)
    out.push_back({d.value("name", ""), d.value("description", ""), d.value("parameters", json::Value())});
  return out;
}

std::vector<ToolCall> native_turn(const Input& input, native::Session& session,
                                  const std::vector<driver::ToolDefinition>& definitions, TurnSink& sink) {
  session.set_tools(definitions);
  const config::Connection& connection = input.connection;
  std::string body = json::dump(session.request_body());
  // The limit applies to the bytes of the dumped JSON and is tested before a client exists, so an
  // oversized conversation sends nothing.
  if (body.size() > session.request_limit())
    throw Error("The conversation context reached its size limit. Start a new thread.");

  net::Request request;
  request.method = "POST";
  request.url = endpoint_url(connection, session.path(), input.request.model);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // This must come before the send: send_with_rate_limit copies the request for its resend, and
  // the copy needs the key headers too.
  provider::authenticate(request, connection.provider, input.api_key);

  const net::Client client = provider::client();
  net::Response response = send_with_rate_limit(client, request);
  native::Round round;
  read_turn_stream(connection.provider, response, sink,
                   [&](const json::Value& event) { round.push(session.kind(), event); });
  // The stream can end before the round is complete. Throwing ahead of session.append keeps a
  // partial answer out of the native conversation, and its calls never reach the caller.
  if (!round.complete()) throw Error("The provider did not finish a complete tool turn. No tools were executed.");
  native::RoundOutput output = std::move(round).finish(session.kind());
  session.append(std::move(output.messages));
  std::vector<ToolCall> calls;
  for (native::ToolCall& c : output.calls)
    calls.push_back(ToolCall{std::move(c.id), std::move(c.name), std::move(c.arguments)});
  return calls;
}

}  // namespace

TurnOutcome provider_turn(Session& session, const std::vector<json::Value>& definitions, json::Value& usage) {
  TurnSink sink{"", &usage};
  const std::vector<driver::ToolDefinition> tools = tool_definitions(definitions);
  // Either branch stores the answer in the sent conversation itself, so only the message list and
  // the boundary are left to update below.
  std::vector<ToolCall> calls = session.local() ? session.local()->run_turn(tools, sink)
                                                : native_turn(session.input(), *session.native(), tools, sink);
  TurnOutcome outcome{std::move(sink.text), std::move(calls)};
  session.append(assistant_message(outcome));
  // Comes after the native append, so that the length recorded is where the next message will
  // start.
  session.record_native_boundary();
  return outcome;
}

}  // namespace tovra::harness
