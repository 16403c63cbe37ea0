/*
 * Turns chat records into compact JSON text and back. Reading goes from the text through a parsed
 * document to a RecordReader, which fills the bound fields of a local record; nested messages and
 * tool calls are reached through the decode hooks in the header. Writing appends to one string
 * owned by the caller, so a request, its messages and their tools build a single text. Keys and
 * their order must match between each reader and its writer.
 */
#include "provider/chat_request.h"

#include "support/json_write.h"

namespace tovra::provider {

namespace {

template <class T>
void write_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before every element but the first, so two items give [a,b] and none gives
    // [].
    if (i > 0) out += ',';
    items[i].serialize(out);
  }
  out += ']';
}

template <class T>
T read_text(std::string_view text) {
  // The document has to stay alive during the read, since the reference from root() belongs to it;
  // the returned record holds its own strings.
  const json::Document doc(text);
  return T::from_json(doc.root());
}

}  // namespace

// ---- HistoricalTool ----

HistoricalTool HistoricalTool::from_json(const json::Ref& value) {
  HistoricalTool t;
  // Rejects unknown keys, where the Message and ChatRequest readers leave this argument at its
  // default and skip them.
  json::RecordReader r("HistoricalTool", json::Unknown::Reject);
  r.field("id", json::Need::Required, t.id)
      .field("name", json::Need::Required, t.name)
      .field("arguments", json::Need::Required, t.arguments)
      .field("result", json::Need::Required, t.result)
      .field("failed", json::Need::Required, t.failed);
  r.read(value);
  return t;
}

HistoricalTool HistoricalTool::from_json_text(std::string_view text) { return read_text<HistoricalTool>(text); }

void HistoricalTool::serialize(std::string& out) const {
  out += "{\"id\":";
  json::write_string(out, id);
  out += ",\"name\":";
  json::write_string(out, name);
  out += ",\"arguments\":";
  json::write_string(out, arguments);
  out += ",\"result\":";
  json::write_string(out, result);
  out += failed ? ",\"failed\":true}" : ",\"failed\":false}";
}

std::string HistoricalTool::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

// ---- Message ----

Message Message::from_json(const json::Ref& value) {
  Message m;
  json::RecordReader r("Message");
  // Binding order is also the position order of the array form, so the optional field comes last
  // and a two-element array still reads.
  r.field("role", json::Need::Required, m.role)
      .field("content", json::Need::Required, m.content)
      .field("tools", json::Need::Default, m.tools);
  r.read(value);
  return m;
}

Message Message::from_json_text(std::string_view text) { return read_text<Message>(text); }

void Message::serialize(std::string& out) const {
  out += "{\"role\":";
  json::write_string(out, role);
  out += ",\"content\":";
  json::write_string(out, content);
  // Left out when empty, which reads back as an empty list because the field is bound with
  // Need::Default.
  if (!tools.empty()) {
    out += ",\"tools\":";
    write_list(out, tools);
  }
  out += '}';
}

std::string Message::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

// ---- ChatRequest ----

ChatRequest ChatRequest::from_json(const json::Ref& value) {
  ChatRequest c;
  json::RecordReader r("ChatRequest");
  r.field("connectionId", json::Need::Required, c.connection_id)
      .field("model", json::Need::Required, c.model)
      .field("messages", json::Need::Required, c.messages)
      .field("historyVersion", json::Need::Default, c.history_version)
      .field("effort", json::Need::Default, c.effort)
      .field("speed", json::Need::Default, c.speed)
      .field("projectPath", json::Need::Default, c.project_path)
      .field("maxTurns", json::Need::Default, c.max_turns);
  r.read(value);
  return c;
}

ChatRequest ChatRequest::from_json_text(std::string_view text) { return read_text<ChatRequest>(text); }

void ChatRequest::serialize(std::string& out) const {
  out += "{\"connectionId\":";
  json::write_string(out, connection_id);
  out += ",\"model\":";
  json::write_string(out, model);
  out += ",\"messages\":";
  write_list(out, messages);
  // Unset means no key at all here, while effort, speed and projectPath are written as null; the
  // reader takes both forms as unset.
  if (history_version) {
    out += ",\"historyVersion\":";
    out += std::to_string(unsigned(*history_version));
  }
  out += ",\"effort\":";
  json::write_optional_string(out, effort);
  out += ",\"speed\":";
  json::write_optional_string(out, speed);
  out += ",\"projectPath\":";
  json::write_optional_string(out, project_path);
  out += ",\"maxTurns\":";
  out += std::to_string(max_turns);
  out += '}';
}

std::string ChatRequest::to_json() const {
  std::string out;
  serialize(out);
  return out;
}

void write_messages(std::string& out, const std::vector<Message>& messages) { write_list(out, messages); }

}  // namespace tovra::provider
