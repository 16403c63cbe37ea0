/*
 * Converts the harness input between its record and its JSON text, with the text functions as thin
 * layers over from_json and write.
 */
#include "harness/input.h"

#include "support/json_write.h"

namespace tovra::harness {

Input Input::from_json(const json::Ref& value) {
  Input in;
  json::RecordReader r("Input", json::Unknown::Reject);
  r.field("request", json::Need::Required, in.request)
      .field("connection", json::Need::Required, in.connection)
      .field("apiKey", json::Need::Option, in.api_key);
  r.read(value);
  return in;
}

Input Input::from_json_text(std::string_view text) {
  // The document must outlive the from_json call, because root() refers into it while the fields
  // are being read.
  const json::Document doc(text);
  return from_json(doc.root());
}

void Input::write(std::string& out) const {
  out += "{\"request\":";
  request.serialize(out);
  out += ",\"connection\":";
  json::dump_to(out, connection.to_json());
  out += ",\"apiKey\":";
  json::write_optional_string(out, api_key);
  out += '}';
}

std::string Input::to_json() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace tovra::harness
