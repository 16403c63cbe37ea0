// A saved provider connection: which service it reaches and with what model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/provider_kind.h"
#include "support/json.h"
#include "support/url.h"
#include "support/uuid.h"

namespace tovra::config {

// A plain value; the operations are pure and thread-safe.
struct Connection {
  Uuid id;
  std::string name;
  ProviderKind provider = ProviderKind::kOpenai;
  // None means the kind's default endpoint; a blank text counts as none but
  // is kept as given.
  std::optional<std::string> stored_base_url;
  // Empty means no model chosen yet.
  std::string model_id;

  // Throws Error with the first rule broken: a blank name, an endpoint on a
  // local kind, an unknown catalog model, the Quov and OpenAI Decisions
  // rules, or an endpoint that is not an http(s) URL without credentials,
  // query and fragment ("Enter a valid endpoint URL." carries the parser's
  // error as cause), or plain http to a non-loopback host.
  void validate() const;

  // The endpoint requests go to: a non-blank stored_base_url as stored, else the
  // kind's default, with every trailing "/" removed. May be empty.
  std::string base_url() const;

  // True when both reach the same thing: same kind and, for local kinds, the
  // same model id, otherwise the same effective endpoint byte for byte.
  bool has_same_target(const Connection& other) const;

  // {"id","name","provider","baseUrl","modelId"} in that order, baseUrl null
  // when none. Write it as text with json::dump (support/json_write.h).
  json::Value to_json() const;
  // Reads the object form (id, name, provider required; other keys ignored)
  // or the array form of 3 to 5 fields. Does not validate. Throws the
  // reader's errors ("missing field `id`", "invalid length 2, expected
  // struct Connection with 5 elements", ...); a value inside a
  // json::Document also refuses a repeated key and adds " at line L column C".
  static Connection from_json(const json::Ref& value);
  // Parses `text` as a json::Document and reads it as above.
  static Connection from_json_text(std::string_view text);

  friend bool operator==(const Connection&, const Connection&) = default;
};

// What an endpoint URL breaks of the rule every service endpoint obeys:
// kForm when it is not http or https, has no host, carries a user name or
// password, or has a query or fragment (an empty "?" or "#" counts);
// kPlainHttp when it is plain http to a host other than exactly "localhost",
// "127.0.0.1" or "[::1]" (the host as the URL parser writes it). Pure and
// thread-safe.
enum class EndpointFault { kNone, kForm, kPlainHttp };
EndpointFault endpoint_fault(const Url& url) noexcept;

// Connection::from_json, as the hook json::RecordReader finds for fields
// holding a Connection.
inline void decode(const json::Ref& value, Connection& out) { out = Connection::from_json(value); }

}  // namespace tovra::config
