/*
 * Turns chat history, tool calls and tool results into the JSON message list a local model is
 * prompted with, and keeps that list in step with the run. The free functions append to a caller's
 * array and pass message text through literal_text. Conversation holds source records (system,
 * history, exchanges) beside the rendered messages: create and push_tool_results extend both,
 * while rebuild makes the messages afresh from the records. compact edits the records alone, so
 * rebuild has to follow before messages is used again.
 */
#include "local/conversation.h"

#include <stdexcept>

#include "provider/request.h"
#include "support/json_write.h"

namespace tovra::local {

std::string literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes before the look ahead, so a '<' at the very end is copied as it is.
    // For "a<|b" the '<' becomes the three bytes EF BC 9C and the '|' is written with it, then
    // skipped. The result can therefore outgrow the reserved size.
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
      out += "\xEF\xBC\x9C|";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

json::Value& literal_message(json::Value& messages, std::string_view role, std::string_view text) {
  json::Value m = json::Value::object();
  m["role"] = std::string(role);
  m["content"] = literal_text(text);
  messages.push_back(std::move(m));
  return messages;
}

void literal_tool_calls(json::Value& messages, std::string_view text, std::vector<ToolCall> calls) {
  json::Value list = json::Value::array();
  for (auto& c : calls) {
    json::Value function = json::Value::object();
    function["name"] = std::move(c.name);
    // The arguments stay a string of JSON text. Valid JSON can hold "<|" only inside a string, so
    // the replacement leaves it parseable.
    function["arguments"] = literal_text(c.arguments);
    json::Value call = json::Value::object();
    call["id"] = std::move(c.id);
    call["type"] = "function";
    call["function"] = std::move(function);
    list.push_back(std::move(call));
  }
  json::Value m = json::Value::object();
  m["role"] = "assistant";
  m["content"] = literal_text(text);
  m["tool_calls"] = std::move(list);
  messages.push_back(std::move(m));
}

void literal_tool_result(json::Value& messages, const json::Value& output, std::string_view id) {
  json::Value m = json::Value::object();
  m["role"] = "tool";
  // Dumping first lets one pass reach nested strings and keys alike.
  m["content"] = literal_text(json::dump(output));
  m["tool_call_id"] = std::string(id);
  messages.push_back(std::move(m));
}

void literal_history(json::Value& messages, std::string_view role, const provider::Message& entry) {
  if (entry.tools.empty()) {
    literal_message(messages, role, entry.content);
    return;
  }
  // Converting comes before the first append because it can throw, and a half-written exchange
  // would leave calls without results.
  std::vector<provider::ToolResult> records = provider::convert_historical_tools(entry.tools);
  std::vector<ToolCall> calls;
  calls.reserve(records.size());
  // Copied, not moved: the loop below still needs the ids to pair results with calls.
  for (const auto& r : records) calls.push_back({r.id, r.name, r.arguments});
  literal_tool_calls(messages, "", std::move(calls));
  for (const auto& r : records) literal_tool_result(messages, r.result, r.id);
  // An entry with two records and some text thus gives four messages: the calls, two results, the
  // text.
  if (!entry.content.empty()) literal_message(messages, role, entry.content);
}

json::Value literal_tools(const std::vector<json::Value>& definitions) {
  json::Value out = json::Value::array();
  for (const auto& d : definitions) {
    json::Value parameters;
    try {
      // Going through text and back spares a walk over the schema. A parse error here would mean
      // that the replacement itself broke valid JSON, hence the logic_error.
      parameters = json::parse(literal_text(json::dump(d.at("parameters"))));
    } catch (const Error&) {
      throw std::logic_error("escaping literal delimiters preserves JSON");
    }
    json::Value function = json::Value::object();
    function["name"] = d.at("name");
    function["description"] = literal_text(d.at("description").get<std::string>());
    function["parameters"] = std::move(parameters);
    json::Value tool = json::Value::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    out.push_back(std::move(tool));
  }
  return out;
}

Conversation Conversation::create(std::unique_ptr<inference::Engine> engine, std::string system,
                                  std::vector<provider::Message> history) {
  Conversation c;
  c.engine = std::move(engine);
  literal_message(c.messages, "system", system);
  for (const auto& m : history) {
    if (m.role != "user" && m.role != "assistant") throw Error("Invalid role in Tovra conversation.");
    literal_history(c.messages, m.role, m);
  }
  // Moved only after the loop, which still reads the entries.
  c.history = std::move(history);
  c.system = std::move(system);
  return c;
}

void Conversation::rebuild(std::string system_text, std::optional<uint64_t> limit) {
  system = std::move(system_text);
  json::Value list = json::Value::array();
  literal_message(list, "system", system);
  for (const auto& entry : history) {
    try {
      literal_history(list, entry.role, entry);
    } catch (const Error&) {
      // create has already converted these entries once, and compact adds only a message without
      // tool records, so a failure here is a broken invariant and not bad input.
      throw std::logic_error("validated initial tool exchanges");
    }
  }
  for (const auto& e : exchanges) {
    if (const auto* a = std::get_if<Exchange::Assistant>(&e.step)) {
      literal_message(list, "assistant", a->text);
      continue;
    }
    const auto& t = std::get<Exchange::Tools>(e.step);
    literal_tool_calls(list, t.text, t.calls);
    for (const auto& r : t.results) literal_tool_result(list, r.result, r.id);
  }
  // Replaced only when the whole list is rendered, so an exception above leaves the old messages
  // in place.
  messages = std::move(list);
  // Only an absent limit becomes 2048; a limit of 0 is kept as 0.
  output_limit = limit.value_or(2048);
}

void Conversation::compact(uint64_t boundary, std::string summary) {
  // With 3 history entries, then an Assistant and a Tools exchange, boundary 6 gives k = 3 and r =
  // 3; the exchanges use up 1 and 2, so both go. Boundary 5 leaves r = 1 at the Tools exchange,
  // which needs 2, and throws.
  const uint64_t k = std::min<uint64_t>(history.size(), boundary);
  uint64_t r = boundary - k;
  size_t counted = 0;
  while (r > 0) {
    if (counted == exchanges.size()) throw Error("Invalid local compaction boundary.");
    const uint64_t need = std::holds_alternative<Exchange::Assistant>(exchanges[counted].step) ? 1 : 2;
    if (r < need) throw Error("Compaction would split a local tool pair.");
    r -= need;
    ++counted;
  }
  // Nothing is erased until the loop has accepted the boundary.
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(k));
  exchanges.erase(exchanges.begin(), exchanges.begin() + static_cast<std::ptrdiff_t>(counted));
  // Inserted even for boundary 0, which removes nothing.
  history.insert(history.begin(), provider::Message{"user", std::move(summary), {}});
}

void Conversation::push_tool_results(std::vector<provider::ToolResult> results) {
  for (const auto& r : results) {
    if (!r.images.empty()) throw Error("The local text model does not support image tool results.");
  }
  // Takes copies, since the same text, calls and results are rendered below.
  exchanges.push_back(Exchange{Exchange::Tools{pending_text, pending_calls, results}});
  std::string text = std::move(pending_text);
  std::vector<ToolCall> calls = std::move(pending_calls);
  // A moved-from string or vector has no promised content, so both are cleared explicitly for the
  // next turn.
  pending_text.clear();
  pending_calls.clear();
  literal_tool_calls(messages, text, std::move(calls));
  for (const auto& r : results) literal_tool_result(messages, r.result, r.id);
}

}  // namespace tovra::local
