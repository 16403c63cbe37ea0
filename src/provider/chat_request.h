// The records that carry one chat from the app to the chat harness and on to
// the provider request builder: the request, its messages and the tool calls
// recorded with them.
//
// Each record reads from an object (by key) or an array (by position, fields
// in declared order) and writes itself as compact JSON text in that same
// order. The readers check form only; which roles, models, versions and
// budgets are acceptable is decided where the request is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::provider {

// One earlier tool call recorded with a message. Every field is required,
// and unknown keys reject the record (and so the request holding it).
struct HistoricalTool {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text of an object, kept as text
  std::string result;     // JSON text
  bool failed = false;

  // Reads the object or the 5-element array form. Throws tovra::Error with
  // the reader's description ("unknown field `x`, expected one of ...",
  // "missing field `failed`", "invalid type: ..."); a value inside a
  // json::Document also refuses a repeated key and adds the position.
  static HistoricalTool from_json(const json::Ref& value);
  // Parses `text` as one JSON value and reads it as above.
  static HistoricalTool from_json_text(std::string_view text);

  // Appends {"id","name","arguments","result","failed"} without white space.
  void serialize(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const HistoricalTool&, const HistoricalTool&) = default;
};

// One message of the conversation. Unknown keys are skipped.
struct Message {
  std::string role;
  std::string content;
  std::vector<HistoricalTool> tools;  // absent reads as empty; null is refused

  // Reads the object or the 2- to 3-element array form. Throws tovra::Error
  // as HistoricalTool::from_json does.
  static Message from_json(const json::Ref& value);
  static Message from_json_text(std::string_view text);

  // Appends {"role","content"} and "tools" only when there are any.
  void serialize(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// What to run: the connection, the model, the conversation so far (newest
// last) and the run's options. Unknown keys are skipped.
struct ChatRequest {
  std::string connection_id;
  std::string model;
  std::vector<Message> messages;
  std::optional<std::uint8_t> history_version;
  std::optional<std::string> effort;
  std::optional<std::string> speed;
  std::optional<std::string> project_path;
  std::uint64_t max_turns = 24;

  // Reads the object or the 3- to 8-element array form; any other JSON kind
  // is refused. Integers must be written as integers in range (24.0, -1 and
  // 256 for historyVersion are refused); null is refused for connectionId,
  // model, messages and maxTurns. Throws tovra::Error with the reader's
  // description; nothing is kept of a failed read.
  static ChatRequest from_json(const json::Ref& value);
  // Parses `text` (one JSON value, white space around it allowed) and reads
  // it as above; repeated keys are refused.
  static ChatRequest from_json_text(std::string_view text);

  // Appends the compact object: connectionId, model, messages, historyVersion
  // (only when set), effort, speed, projectPath (null when unset), maxTurns.
  // Reading the text back gives an equal record. Never throws except
  // bad_alloc.
  void serialize(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Appends the messages as a JSON array of Message texts, the form whose size
// bounds the history.
void write_messages(std::string& out, const std::vector<Message>& messages);

// Hooks json::RecordReader finds for fields holding these records.
inline void decode(const json::Ref& v, HistoricalTool& out) { out = HistoricalTool::from_json(v); }
inline void decode(const json::Ref& v, Message& out) { out = Message::from_json(v); }
inline void decode(const json::Ref& v, ChatRequest& out) { out = ChatRequest::from_json(v); }

}  // namespace tovra::provider
