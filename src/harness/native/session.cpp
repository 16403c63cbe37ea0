/*
 * Turns a chat request into a provider's own conversation and keeps that conversation editable
 * between requests. The constructor takes the array that provider::payload built, splits it into
 * leading items and one item per message, and puts recorded tool calls and their results in front
 * of the message they belong to. From then on the state is in two places: conversation_ holds the
 * items and body_ holds everything else, and request_body() joins them. Setters therefore edit
 * body_, except that Ollama and chat instructions go into the first conversation item. The family
 * chosen from the connection's provider decides every wire shape, with the builders of wire.h
 * doing the conversion.
 */
#include "harness/native/session.h"

#include <iterator>
#include <utility>

#include "provider/request.h"
#include "support/error.h"

namespace tovra::harness::native {

using json::Value;
using provider::ToolResult;

namespace {

// The constructor writes this for Responses, Gemini and Ollama only; Anthropic and chat bodies
// keep whatever limit provider::payload gave them.
constexpr std::uint64_t kDefaultOutputLimit = 8192;

// The names set_parameters() accepts. "max_tokens" is also the member set_output_limit() edits for
// Anthropic and chat, so for those families the later of the two calls decides.
constexpr std::string_view kHostParameters[] = {
    "store",          "provider",         "reasoning",        "max_tokens",
    "service_tier",   "cache_control",    "reasoning_effort", "prompt_cache_key",
    "max_completion_tokens", "prompt_cache_retention",
};

// Checked by results() before it appends anything.
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// Removes `key` from `object` by moving the object's last member into its
// place, the way the provider bodies are edited throughout.
void swap_remove(Value& object, const std::string& key) {
  // Anything but an object is left as it is, and so is an object without the key.
  if (!object.is_object()) return;
  auto found = object.find(key);
  if (found == object.end()) return;
  auto last = std::prev(object.end());
  // The last member has nothing to fill its place, so a plain erase is enough.
  if (found == last) {
    object.erase(found);
    return;
  }
  // A member's key cannot be changed in place, so the object is built again: {a, b, c, d} without
  // b becomes {a, d, c}. The last value is moved out when the loop reaches the removed key, which
  // comes earlier, and the loop then skips the emptied last member.
  Value rebuilt = Value::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == last) continue;
    if (it == found) rebuilt[last.key()] = std::move(last.value());
    else rebuilt[it.key()] = std::move(it.value());
  }
  object = std::move(rebuilt);
}

// The object under `key`, made an object when it is missing or another type.
Value& object_member(Value& body, const std::string& key) {
  // Indexing creates a null member when the key is missing, so one test covers both a missing
  // member and one of another type, whose value is discarded.
  Value& member = body[key];
  if (!member.is_object()) member = Value::object();
  return member;
}

// Gemini takes text as a list of parts; the other families accept a plain string as the content.
Value user_text_item(Family family, std::string_view text) {
  Value item = Value::object();
  item["role"] = "user";
  if (family == Family::kGemini) {
    Value part = Value::object();
    part["text"] = std::string(text);
    item["parts"] = Value::array({std::move(part)});
  } else {
    item["content"] = std::string(text);
  }
  return item;
}

}  // namespace

std::string_view Session::conversation_key() const noexcept {
  switch (family_) {
    case Family::kResponses: return "input";
    case Family::kGemini: return "contents";
    default: return "messages";
  }
}

std::size_t Session::start_offset() const noexcept {
  return family_ == Family::kOllama || family_ == Family::kChat ? 1 : 0;
}

Session::Session(const config::Connection& connection, const provider::ChatRequest& request,
                 std::string_view instructions)
    : kind_(connection.provider), family_(native::family(connection.provider)) {
  provider::Payload payload = provider::payload(connection, request);
  path_ = std::move(payload.path);
  body_ = std::move(payload.body);

  const std::string key(conversation_key());
  auto found = body_.find(key);
  if (found == body_.end() || !found->is_array()) throw Error("Missing conversation");
  std::vector<Value> items(found->begin(), found->end());

  const std::size_t n = request.messages.size();
  // The last n items are taken as the messages' own, and whatever precedes them as leading items.
  // A chat body with a system item and 3 messages has 4 items, so start is 1. With fewer items
  // than messages start is 0, and the loop below stops when the items run out.
  const std::size_t start = items.size() >= n ? items.size() - n : 0;
  std::vector<Value> message_items(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(items.end()));
  items.resize(start);
  conversation_ = std::move(items);

  // Must come after conversation_ is filled, because Ollama and chat write the text into its first
  // item.
  set_instructions(instructions);
  switch (family_) {
    case Family::kResponses:
      body_["include"] = Value::array({"reasoning.encrypted_content"});
      body_["max_output_tokens"] = kDefaultOutputLimit;
      break;
    case Family::kGemini: object_member(body_, "generationConfig")["maxOutputTokens"] = kDefaultOutputLimit; break;
    case Family::kOllama: object_member(body_, "options")["num_predict"] = kDefaultOutputLimit; break;
    default: break;
  }

  // Each entry is a conversation length. In a chat session with one leading item, a plain message
  // followed by one with text and a single recorded call without images gives 1, 2, 5: the second
  // message adds the call, its result and its own item.
  positions_.push_back(conversation_.size());
  for (std::size_t i = 0; i < n && i < message_items.size(); ++i) {
    const provider::Message& message = request.messages[i];
    const bool recorded = !message.tools.empty();
    if (recorded) {
      std::vector<ToolResult> records = provider::convert_historical_tools(message.tools);
      switch (family_) {
        case Family::kChat: {
          Value calls = Value::array();
          for (const ToolResult& r : records) calls.push_back(chat_tool_call(r));
          Value m = Value::object();
          m["role"] = "assistant";
          // Chat completions allow null content on an assistant message that carries tool calls;
          // the Ollama form below uses an empty string instead.
          m["content"] = nullptr;
          m["tool_calls"] = std::move(calls);
          conversation_.push_back(std::move(m));
          break;
        }
        case Family::kResponses:
          for (const ToolResult& r : records) conversation_.push_back(responses_function_call(r));
          break;
        case Family::kAnthropic: {
          Value blocks = Value::array();
          for (const ToolResult& r : records) blocks.push_back(anthropic_tool_use(r));
          Value m = Value::object();
          m["role"] = "assistant";
          m["content"] = std::move(blocks);
          conversation_.push_back(std::move(m));
          break;
        }
        case Family::kOllama: {
          Value calls = Value::array();
          for (const ToolResult& r : records) calls.push_back(ollama_tool_call(r));
          Value m = Value::object();
          m["role"] = "assistant";
          m["content"] = "";
          m["tool_calls"] = std::move(calls);
          conversation_.push_back(std::move(m));
          break;
        }
        case Family::kGemini: throw Error("This provider does not support portable tool history.");
      }
      // Has to follow the calls pushed above, since providers expect a result only after the call
      // it answers. It also applies the image type check to recorded results.
      results(records);
    }
    // Only a message with recorded tools can lose its item; one without them keeps it even when
    // its content is empty.
    if (!(recorded && message.content.empty())) conversation_.push_back(std::move(message_items[i]));
    positions_.push_back(conversation_.size());
  }
}

// Overwrites the first conversation, which body_ still holds. An edit made to that old array
// inside body_ would never reach the provider.
Value Session::request_body() const {
  Value body = body_;
  body[std::string(conversation_key())] = Value(conversation_);
  return body;
}

void Session::append(std::vector<Value> items) {
  for (Value& item : items) conversation_.push_back(std::move(item));
}

void Session::set_instructions(std::string_view text) {
  switch (family_) {
    case Family::kResponses: body_["instructions"] = std::string(text); break;
    case Family::kAnthropic: body_["system"] = std::string(text); break;
    case Family::kGemini: {
      Value part = Value::object();
      part["text"] = std::string(text);
      Value instruction = Value::object();
      instruction["parts"] = Value::array({std::move(part)});
      // Replaces the whole member, so parts from an earlier call do not pile up.
      body_["systemInstruction"] = std::move(instruction);
      break;
    }
    case Family::kOllama:
    case Family::kChat:
      // Relies on the first item being the system item, which compact_prefix() keeps by starting
      // at offset 1 for these families.
      if (!conversation_.empty()) conversation_.front()["content"] = std::string(text);
      break;
  }
}

void Session::set_output_limit(std::optional<std::uint64_t> limit) {
  Value* object = &body_;
  std::string member;
  switch (family_) {
    case Family::kResponses: member = "max_output_tokens"; break;
    case Family::kAnthropic:
    case Family::kChat: member = "max_tokens"; break;
    case Family::kGemini:
      // Creates the outer object even when no limit is given, because the removal below needs an
      // object to work on.
      object = &object_member(body_, "generationConfig");
      member = "maxOutputTokens";
      break;
    case Family::kOllama:
      object = &object_member(body_, "options");
      member = "num_predict";
      break;
  }
  // Removing first puts the new value at the end instead of in its old place. The pointer stays
  // good, since swap_remove() assigns the rebuilt object to the same Value.
  swap_remove(*object, member);
  if (limit) (*object)[member] = *limit;
}

void Session::set_parameters(const Value& parameters) {
  if (!parameters.is_object()) throw Error("Provider parameters must be an object.");
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    const std::string& name = it.key();
    bool accepted = false;
    for (std::string_view known : kHostParameters) accepted = accepted || name == known;
    if (!accepted) throw Error("Unsupported host provider parameter: " + name);
    if (name == "store") {
      // Only a literal false passes; true, null and 0 all throw.
      if (!(it->is_boolean() && !it->get<bool>())) throw Error("Response storage must remain disabled.");
      body_["store"] = false;
    } else {
      // Replaces the whole value: an object such as "reasoning" is not merged with one already in
      // the body.
      body_[name] = *it;
    }
  }
}

void Session::set_tools(const std::vector<driver::ToolDefinition>& definitions) {
  // Done before anything is converted, so an empty list leaves no "tools" member.
  swap_remove(body_, "tools");
  if (definitions.empty()) return;
  Value forms = Value::array();
  for (const driver::ToolDefinition& definition : definitions) {
    // Every definition first takes one common form with name, description and parameters, from
    // which the family forms are made.
    Value d = tool_definition_value(definition);
    switch (family_) {
      case Family::kResponses: forms.push_back(responses_tool_definition(d)); break;
      case Family::kAnthropic: forms.push_back(anthropic_tool_definition(d)); break;
      case Family::kGemini: forms.push_back(gemini_parameters(d)); break;
      case Family::kOllama:
      case Family::kChat: forms.push_back(chat_tool_definition(d)); break;
    }
  }
  // Gemini groups the functions under one tool object, so definitions a and b become
  // [{"functionDeclarations": [a, b]}], not two entries.
  if (family_ == Family::kGemini) {
    Value declarations = Value::object();
    declarations["functionDeclarations"] = std::move(forms);
    forms = Value::array({std::move(declarations)});
  }
  body_["tools"] = std::move(forms);
}

void Session::results(const std::vector<ToolResult>& records) {
  // All records are checked before the first append, so an unsupported type in the last record
  // cannot leave half a turn's results in the conversation.
  for (const ToolResult& r : records)
    for (const provider::Image& image : r.images) {
      bool accepted = false;
      for (std::string_view type : kImageTypes) accepted = accepted || image.media_type == type;
      if (!accepted) throw Error("Unsupported image media type.");
    }

  switch (family_) {
    case Family::kChat:
    case Family::kOllama: {
      const bool chat = family_ == Family::kChat;
      // Two passes keep the tool messages together right after the assistant's calls. For A with
      // an image and B without, the order is result A, result B, images of A; a user message
      // between the results would split the turn.
      for (const ToolResult& r : records) conversation_.push_back(chat ? chat_tool_result(r) : ollama_tool_result(r));
      for (const ToolResult& r : records)
        if (!r.images.empty()) conversation_.push_back(chat ? chat_images_message(r) : ollama_images_message(r));
      break;
    }
    case Family::kResponses:
      for (const ToolResult& r : records) conversation_.push_back(responses_function_output(r));
      break;
    case Family::kAnthropic: {
      Value blocks = Value::array();
      // Anthropic expects the results of one assistant turn together in the next user message,
      // hence one message for all records.
      for (const ToolResult& r : records) blocks.push_back(anthropic_tool_results(r));
      Value m = Value::object();
      m["role"] = "user";
      m["content"] = std::move(blocks);
      conversation_.push_back(std::move(m));
      break;
    }
    case Family::kGemini: {
      Value parts = Value::array();
      for (const ToolResult& r : records) {
        parts.push_back(gemini_function_response(r));
        for (const provider::Image& image : r.images) parts.push_back(gemini_inline_data(image));
      }
      Value m = Value::object();
      m["role"] = "user";
      m["parts"] = std::move(parts);
      conversation_.push_back(std::move(m));
      break;
    }
  }
}

std::size_t Session::compact_prefix(std::size_t position, std::string_view summary) {
  const std::size_t offset = start_offset();
  // A position equal to the offset is allowed: nothing is erased and the summary is inserted
  // there.
  if (position < offset || position > conversation_.size()) throw Error("Invalid native compaction boundary.");
  auto first = conversation_.begin() + static_cast<std::ptrdiff_t>(offset);
  auto last = conversation_.begin() + static_cast<std::ptrdiff_t>(position);
  // Erasing invalidates the old iterators, so the returned one marks where to insert. In a chat
  // conversation of 6 items with position 4, items 1 to 3 go, the summary lands at 1 and the old
  // item 4 moves to 2. The lengths in positions_ are not adjusted.
  first = conversation_.erase(first, last);
  conversation_.insert(first, user_text_item(family_, summary));
  return offset;
}

std::string require_tool_field(const Value& value, std::string_view name) {
  if (value.is_object()) {
    auto found = value.find(std::string(name));
    if (found != value.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
      return found->get<std::string>();
  }
  throw Error("Missing tool " + std::string(name) + ".");
}

driver::ToolResultPart tool_result_part(const ToolResult& record) {
  if (record.name.empty()) throw Error("a tool name cannot be empty");
  driver::ToolResultPart part;
  part.id = record.id.empty() ? driver::new_call_id() : record.id;
  part.name = record.name;
  // A string becomes text so that it is not passed on as a quoted JSON value.
  if (record.result.is_string()) part.content.emplace_back(driver::Text{record.result.get<std::string>()});
  else part.content.emplace_back(driver::JsonContent{record.result});
  for (const provider::Image& image : record.images) {
    // The driver's own conversion decides here, not the list results() uses.
    auto type = driver::image_media_type(image.media_type);
    if (!type) throw Error("Unsupported image media type.");
    part.content.emplace_back(driver::ImageData{image.data, *type});
  }
  return part;
}

}  // namespace tovra::harness::native
