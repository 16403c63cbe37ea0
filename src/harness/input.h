// The one line a chat-harness child reads: the chat to run, the connection
// it runs on and, for a remote provider, the API key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/connection.h"
#include "provider/chat_request.h"
#include "support/json.h"

namespace tovra::harness {

// A plain value record; copies are deep.
struct Input {
  provider::ChatRequest request;
  config::Connection connection;
  std::optional<std::string> api_key;

  // Reads the object form (request and connection required, apiKey optional,
  // any other key refused with "unknown field `x`, expected one of
  // `request`, `connection`, `apiKey`") or the array form of exactly three
  // values. Throws tovra::Error with the reader's description. Does not
  // validate the connection or the request.
  static Input from_json(const json::Ref& value);
  // Parses `text` as one JSON value (only white space may follow it, so the
  // line's newline is fine) and reads it as above; repeated keys are refused.
  static Input from_json_text(std::string_view text);

  // Appends {"request":...,"connection":...,"apiKey":...} without white
  // space; apiKey is written as null when there is none. Never throws
  // except bad_alloc.
  void write(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const Input&, const Input&) = default;
};

}  // namespace tovra::harness
