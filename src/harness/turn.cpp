#include "harness/turn.h"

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
  if (typed && *type == "usage") {
    auto usage = event.find("usage");
    if (usage != event.end() && usage->is_object())
      for (auto& [key, value] : usage->items()) (*sink.usage)[key] = value;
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

std::string_view conversation_key(config::ProviderKind kind) noexcept {
  if (kind == config::ProviderKind::kOpenai) return "input";
  if (kind == config::ProviderKind::kGemini) return "contents";
  return "messages";
}

std::string request_body(const json::Value& body, std::string_view key, const json::Value& conversation,
                         std::uint64_t limit) {
  json::Value copy = body;
  copy[std::string(key)] = conversation;
  std::string text = json::dump(copy);
  if (text.size() > limit) throw Error("The conversation context reached its size limit. Start a new thread.");
  return text;
}

std::string endpoint_url(const config::Connection& connection, std::string_view path, std::string_view model) {
  const std::string base = connection.base_url();
  if (connection.provider != config::ProviderKind::kGemini) return Url::parse(base + "/" + std::string(path)).href();
  Url url = Url::parse(base + "/models/");
  if (url.has_opaque_path()) throw Error("Invalid endpoint");
  url.pop_path_segment_if_empty();
  url.push_path_segment(std::string(model) + ":streamGenerateContent");
  url.append_query_pair("alt", "sse");
  return url.href();
}

provider::Duration rate_limit_wait(std::optional<std::string_view> retry_after, std::string_view body) {
  std::optional<provider::Duration> wait;
  if (retry_after && visible_ascii(*retry_after)) wait = provider::duration_at_start(*retry_after);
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
  const std::string body = read_rate_limit_body(response);
  const provider::Duration wait = rate_limit_wait(header, body);
  rt::sleep_for(wait.to_chrono());
  return provider::check_response(provider::send(client, replay));
}

void read_turn_stream(config::ProviderKind kind, net::Response& response, TurnSink& sink,
                      const std::function<void(const json::Value&)>& observe) {
  const provider::StreamSink to_sink = [&sink](json::Value event) { forward_event(sink, std::move(event)); };
  provider::read_stream(kind, response, [&](const json::Value& event) {
    const bool ended = provider::decode_stream(kind, event, to_sink);
    observe(event);
    return ended;
  });
}

}  // namespace tovra::harness
