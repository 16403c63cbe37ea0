/*
 * Turns the bytes of a provider's streamed answer into lines, the lines into JSON events, and an
 * event into delta and usage records plus a verdict on whether the answer is over. Chunks pass
 * from StreamReader::push to StreamDecoder::push, which calls back into handle for each whole
 * line; handle strips the framing, parses, and gives the event to the caller's handler. The reader
 * does not call decode_stream itself, but its boolean means what a handler must return. finish has
 * to follow the last push, because only there is an unterminated last line read and a missing end
 * noticed.
 */
#include "provider/stream.h"

#include <cstring>

#include "support/error.h"
#include "support/text.h"

namespace tovra::provider {

namespace {

using config::ProviderKind;

[[noreturn]] void too_long() { throw Error("Provider stream event exceeded the size limit."); }

// The member `key` of an object, or null when `v` is not an object or has
// no such member.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Null at either step gives null: for {"delta":"x"}, the path delta, text finds the string "x",
// which is no object and so has no members.
const json::Value* path(const json::Value& v, const char* a, const char* b) {
  const json::Value* first = member(v, a);
  return first ? member(*first, b) : nullptr;
}

bool is_string(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// JSON null counts as absent, so an event carrying "error": null is not a failure and "usage":
// null sends no record.
bool present(const json::Value* v) { return v && !v->is_null(); }

// The first element of a non-empty array member, or null.
const json::Value* first_of(const json::Value& v, const char* key) {
  const json::Value* list = member(v, key);
  if (!list || !list->is_array() || list->empty()) return nullptr;
  return &(*list)[0];
}

void send_delta(const StreamSink& sink, const json::Value& text) {
  json::Value e = json::Value::object();
  e["type"] = "delta";
  e["text"] = text;
  sink(std::move(e));
}

void send_usage(const StreamSink& sink, json::Value usage) {
  json::Value e = json::Value::object();
  e["type"] = "usage";
  e["usage"] = std::move(usage);
  sink(std::move(e));
}

void send_delta_at(const StreamSink& sink, const json::Value* v) {
  if (v && v->is_string()) send_delta(sink, *v);
}

// A payload: what a line of the stream carries, or nothing.
std::optional<std::string_view> payload_of(ProviderKind kind, std::string_view line, bool last) {
  if (line.starts_with("data:")) {
    // Trimming makes "data: {}" and "data:{}" the same payload. An ollama line before the end of
    // the body fails this test and is returned whole below.
    if (kind != ProviderKind::kOllama || last) return text::trim(line.substr(5));
  } else if (kind != ProviderKind::kOllama && !last) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

void StreamDecoder::push(std::string_view chunk, const std::function<void(std::string)>& on_line) {
  while (!chunk.empty()) {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    if (!lf) {
      // Tested before appending, so the buffer itself never grows past the bound: with 3,999,990
      // bytes waiting, 10 more are kept and 11 throw.
      if (buffer_.size() + chunk.size() > kMaxPending) too_long();
      buffer_.append(chunk);
      return;
    }
    // Counting the line feed makes this at least 1, so every pass shortens the chunk and the loop
    // ends.
    const std::size_t len = static_cast<const char*>(lf) - chunk.data() + 1;
    // The bound is on one line, its line feed included, however the body was
    // cut: a chunk that ends many short lines is never refused for its size.
    if (buffer_.size() + len > kMaxPending) too_long();
    std::string_view line = chunk.substr(0, len);
    // A line lying wholly inside the chunk is viewed in place; only one begun in an earlier push
    // is joined in the buffer.
    if (!buffer_.empty()) {
      buffer_.append(line);
      line = buffer_;
    }
    // Checking whole lines lets a character split between two chunks be joined first. Cutting at
    // the line feed is sound because that byte never occurs inside a multi-byte UTF-8 sequence.
    if (auto err = text::check_utf8(line)) throw Error(err->message());
    // Each line goes out as soon as it is whole, so a later line of the same
    // chunk that fails cannot take the earlier ones with it.
    std::string whole(text::trim(line));
    // The line may be a view into this buffer, so it can be cleared only after the trimmed copy is
    // made.
    buffer_.clear();
    chunk.remove_prefix(len);
    on_line(std::move(whole));
  }
}

bool decode_stream(ProviderKind kind, const json::Value& event, const StreamSink& sink) {
  const json::Value* type = member(event, "type");
  if (present(member(event, "error")) || is_string(type, "response.incomplete") || is_string(type, "response.failed") ||
      is_string(type, "error"))
    throw Error("The provider interrupted the response. Check your model settings and try again.");

  switch (kind) {
    case ProviderKind::kOpenai: {
      if (is_string(type, "response.output_text.delta") || is_string(type, "response.refusal.delta"))
        send_delta_at(sink, member(event, "delta"));
      if (!is_string(type, "response.completed")) return false;
      const json::Value* usage = path(event, "response", "usage");
      // Missing usage is sent as null, so a completed response always yields one usage record.
      send_usage(sink, usage ? *usage : json::Value());
      return true;
    }
    case ProviderKind::kAnthropic: {
      if (is_string(path(event, "delta", "type"), "text_delta")) send_delta_at(sink, path(event, "delta", "text"));
      // Usage can come in the message at the start and again at the top level of later events, so
      // a sink may get several records for one response.
      if (const json::Value* u = path(event, "message", "usage"); present(u)) send_usage(sink, *u);
      if (const json::Value* u = member(event, "usage"); present(u)) send_usage(sink, *u);
      return is_string(type, "message_stop");
    }
    case ProviderKind::kGemini: {
      bool complete = false;
      if (const json::Value* candidate = first_of(event, "candidates")) {
        const json::Value* parts = path(*candidate, "content", "parts");
        if (parts && parts->is_array()) {
          for (const auto& part : *parts) {
            const json::Value* thought = member(part, "thought");
            if (thought && thought->is_boolean() && thought->get<bool>()) continue;
            send_delta_at(sink, member(part, "text"));
          }
        }
        const json::Value* reason = member(*candidate, "finishReason");
        // Any string ends the answer, whatever reason it names; a null or missing reason does not.
        complete = reason && reason->is_string();
      }
      if (const json::Value* u = member(event, "usageMetadata"); present(u)) send_usage(sink, *u);
      const json::Value* blocked = path(event, "promptFeedback", "blockReason");
      if (blocked && blocked->is_string()) throw Error("The provider blocked this prompt.");
      return complete;
    }
    case ProviderKind::kOllama: {
      // Sent before the done test, so text carried by the closing event is not lost.
      send_delta_at(sink, path(event, "message", "content"));
      const json::Value* done = member(event, "done");
      if (!done || !done->is_boolean() || !done->get<bool>()) return false;
      json::Value usage = json::Value::object();
      const json::Value* input = member(event, "prompt_eval_count");
      const json::Value* output = member(event, "eval_count");
      // Both keys are always set, with null for a missing count: counts 12 and 5 give
      // {"input_tokens":12,"output_tokens":5}.
      usage["input_tokens"] = input ? *input : json::Value();
      usage["output_tokens"] = output ? *output : json::Value();
      send_usage(sink, std::move(usage));
      return true;
    }
    default: {
      const json::Value* choice = first_of(event, "choices");
      if (const json::Value* delta = choice ? member(*choice, "delta") : nullptr)
        chat_delta_pieces(*delta, [&](const json::Value& text, bool reasoning) {
          if (!reasoning) send_delta(sink, text);
        });
      if (const json::Value* u = member(event, "usage"); present(u)) send_usage(sink, *u);
      // An event with an empty choices array can still carry usage, which is why usage is sent
      // first. Returning false here does not undo an end seen earlier.
      if (!choice) return false;
      const json::Value* reason = member(*choice, "finish_reason");
      return reason && reason->is_string();
    }
  }
}

void chat_delta_pieces(const json::Value& delta, const std::function<void(const json::Value& text, bool reasoning)>& piece) {
  const auto text_of = [&](const json::Value& part, bool reasoning) {
    const json::Value* text = member(part, "text");
    if (text && text->is_string()) piece(*text, reasoning);
  };
  if (const json::Value* content = member(delta, "content")) {
    if (content->is_string()) {
      piece(*content, false);
    } else if (content->is_array()) {
      // Reasoning models of some services send the content as typed parts,
      // the thinking nested in a part of its own.
      for (const json::Value& part : *content) {
        const json::Value* type = member(part, "type");
        if (is_string(type, "text")) {
          text_of(part, false);
        } else if (is_string(type, "thinking")) {
          const json::Value* thinking = member(part, "thinking");
          if (!thinking || !thinking->is_array()) continue;
          for (const json::Value& inner : *thinking)
            if (is_string(member(inner, "type"), "text")) text_of(inner, true);
        }
      }
    }
  }
  if (const json::Value* refusal = member(delta, "refusal"); refusal && refusal->is_string()) piece(*refusal, false);
}

StreamReader::StreamReader(ProviderKind kind, StreamEventHandler on_event, std::size_t max_response)
    : kind_(kind), on_event_(std::move(on_event)), max_response_(max_response) {}

void StreamReader::handle(const std::string& line, bool last) {
  const auto payload = payload_of(kind_, line, last);
  if (!payload || payload->empty()) return;
  // This marker is not JSON, so it must be caught before the parser sees it.
  if (*payload == "[DONE]") {
    complete_ = true;
    return;
  }
  json::Value event;
  if (last) {
    event = json::parse(*payload);
  } else {
    try {
      event = json::parse(*payload);
    } catch (const Error& e) {
      throw e.context("Invalid provider stream event.");
    }
  }
  // Only ever set, never cleared, so events that follow the end cannot reopen the response.
  if (on_event_(event)) complete_ = true;
}

void StreamReader::push(std::string_view chunk) {
  if (chunk.empty()) return;
  received_ += chunk.size();
  // The chunk that crosses the limit is refused whole: after 7,999,000 bytes, a chunk of 2,000
  // throws before any of its lines is handed out.
  if (received_ > max_response_) throw Error("Provider response exceeded the size limit.");
  decoder_.push(chunk, [&](std::string line) { handle(line, false); });
}

void StreamReader::finish() {
  if (decoder_.pending() > 0) {
    std::string rest = decoder_.take_pending();
    // The added line feed makes the decoder treat the rest as a complete line, with the same UTF-8
    // check and trimming as the others.
    rest += '\n';
    decoder_.push(rest, [&](std::string line) { handle(line, true); });
  }
  if (!complete_) throw Error("The provider connection ended before the response finished.");
}

void read_stream(ProviderKind kind, net::Response& response, const StreamEventHandler& on_event) {
  StreamReader reader(kind, on_event);
  while (auto chunk = response.next_chunk()) reader.push(*chunk);
  // Reached only when the body ended normally; an error thrown in the loop leaves first and is not
  // replaced by the one about an early end.
  reader.finish();
}

}  // namespace tovra::provider
