/*
 * Checks which connections are accepted, which endpoint they end up using, when two count as the
 * same target, and how they are read from and written to JSON. Errors are turned into text and
 * compared whole, so a change of wording breaks these tests. An empty expected text means that
 * nothing was thrown.
 */
#include "config/connection.h"

#include <gtest/gtest.h>

#include "support/json_write.h"
#include "test_support.h"

namespace tovra::config {
namespace {

const char* kId = "0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a";

// Builds a connection without validating it, so that cases can hold values validate() refuses.
// They all share one id, so a difference between two of them comes from the other fields.
Connection make(ProviderKind kind, std::optional<std::string> base, std::string model = "", std::string name = "Mine") {
  return Connection{*Uuid::parse(kId), std::move(name), kind, std::move(base), std::move(model)};
}

std::string validation_error(const Connection& c) {
  return test::error_of([&] { c.validate(); });
}

TEST(ProviderKindTest, NamesRoundTripAndUnknownNamesListAllKinds) {
  for (ProviderKind kind : kAllProviderKinds) {
    EXPECT_EQ(provider_kind_from_json(to_json(kind)), kind);
    // A kind may also come as an object with its name as the key and null as the value, such as
    // {"openai":null}.
    EXPECT_EQ(provider_kind_from_json(json::parse("{\"" + std::string(name(kind)) + "\":null}")), kind);
  }
  // Names are matched with their letter case, so "OpenAI" is unknown although "openai" is a kind.
  EXPECT_EQ(test::error_of([] { provider_kind_from_json(json::Value("OpenAI")); }),
            "unknown variant `OpenAI`, expected one of `openai`, `openai-decisions`, `openai-compatible`, "
            "`openrouter`, `anthropic`, `gemini`, `ollama`, `tovra`, `quov`, `mevaro`");
  EXPECT_TRUE(is_decision_kind(ProviderKind::kQuov));
  EXPECT_FALSE(is_decision_kind(ProviderKind::kTovra));
  EXPECT_EQ(default_endpoint(ProviderKind::kOllama), "http://localhost:11434");
}

TEST(ConnectionTest, Validation) {
  using K = ProviderKind;
  struct Case {
    Connection c;
    std::string error;
  };
  const std::string ok;
  const std::string bad_url = "Enter a valid endpoint URL.";
  const std::string shape = "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.";
  const std::string remote = "Remote endpoints require HTTPS. HTTP is available for local services.";
  const std::string local_endpoint = "Tovra runs models on this Mac and does not use an endpoint.";
  // The name is checked before the endpoint, and a name of only white space, even the wide U+3000,
  // is empty. Plain HTTP passes for loopback hosts, also in the short form 127.1, but not for
  // "localhost." with its final dot or for a private network address. A bare "?" or "#" at the end
  // already counts as a query or fragment. For Tovra a blank or "/" endpoint is the same as none,
  // while Quov refuses even its own default when it is spelled out.
  const Case cases[] = {
      {make(K::kOpenai, std::nullopt, "", " \t\u3000"), "Enter a provider connection name."},
      {make(K::kQuov, "https://x", "", "  "), "Enter a provider connection name."},
      {make(K::kOpenai, std::nullopt), ok},
      {make(K::kOpenaiCompatible, std::nullopt), bad_url},
      {make(K::kOpenaiCompatible, "   "), bad_url},
      {make(K::kOpenai, "///"), bad_url},
      {make(K::kOllama, "http://localhost:8080/v1"), ok},
      {make(K::kOllama, "http://127.0.0.1"), ok},
      {make(K::kOllama, "http://127.1:9"), ok},
      {make(K::kOllama, "http://[::1]:11434/api"), ok},
      {make(K::kOllama, "http://192.168.1.5:11434"), remote},
      {make(K::kOllama, "http://localhost."), remote},
      {make(K::kOpenaiCompatible, "https://192.168.1.5/v1"), ok},
      {make(K::kOpenaiCompatible, "ftp://example.com"), shape},
      {make(K::kOpenaiCompatible, "https://user@example.com"), shape},
      {make(K::kOpenaiCompatible, "https://:pw@example.com"), shape},
      {make(K::kOpenaiCompatible, "https://example.com/v1?"), shape},
      {make(K::kOpenaiCompatible, "https://example.com/v1#"), shape},
      {make(K::kOpenaiCompatible, "https://example.com/ "), ok},
      {make(K::kTovra, std::nullopt), ok},
      {make(K::kTovra, "/"), ok},
      {make(K::kTovra, "  "), ok},
      {make(K::kTovra, "http://localhost:1"), local_endpoint},
      {make(K::kTovra, std::nullopt, test::kLocalModel), ok},
      {make(K::kTovra, std::nullopt, "QWEN3-0.6B-Q8"), "Unknown Tovra local model: QWEN3-0.6B-Q8"},
      {make(K::kMevaro, std::nullopt, test::kDecisionModel), ok},
      {make(K::kMevaro, std::nullopt, "nope"), "Unknown local decision model: nope"},
      {make(K::kQuov, std::nullopt, "quov-latest"), ok},
      {make(K::kQuov, "  ", ""), ok},
      {make(K::kQuov, std::string(default_endpoint(K::kQuov))), "Quov uses Velquist's fixed HTTPS endpoint."},
      {make(K::kQuov, std::nullopt, "quov-2"), "Quov currently supports the quov-latest model."},
      {make(K::kOpenaiDecisions, std::nullopt, "gpt-5"), "OpenAI Decisions currently supports gpt-6-luna."},
      {make(K::kOpenaiDecisions, "http://example.com", "gpt-6-luna"), remote},
  };
  for (const Case& c : cases) {
    // The rows have no names, so provider, endpoint and model identify the one that failed.
    SCOPED_TRACE(std::string(name(c.c.provider)) + " " + c.c.stored_base_url.value_or("<none>") + " " + c.c.model_id);
    EXPECT_EQ(validation_error(c.c), c.error);
  }
}

TEST(ConnectionTest, InvalidUrlCarriesTheParserError) {
  try {
    // The space in the host makes the URL unreadable. The message stays the general one, and the
    // parser's reason has to survive among the causes.
    make(ProviderKind::kOpenaiCompatible, "https://exa mple.com").validate();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Enter a valid endpoint URL.");
    EXPECT_FALSE(e.causes().empty());
  }
}

TEST(ConnectionTest, EffectiveEndpointAndSameTarget) {
  using K = ProviderKind;
  EXPECT_EQ(make(K::kOpenai, "https://a.example/v1///").base_url(), "https://a.example/v1");
  // Only slashes at the very end are removed. Here the last character is a space, so both the
  // slash and the space stay.
  EXPECT_EQ(make(K::kOpenai, "https://a.example/v1/ ").base_url(), "https://a.example/v1/ ");
  EXPECT_EQ(make(K::kOpenai, "  ").base_url(), default_endpoint(K::kOpenai));
  // No endpoint means the default one, and the two extra slashes are stripped before the
  // comparison.
  EXPECT_TRUE(make(K::kOpenai, std::nullopt).has_same_target(
      make(K::kOpenai, std::string(default_endpoint(K::kOpenai)) + "//")));
  // Endpoints are compared as text, so letter case in the host makes a different target.
  EXPECT_FALSE(make(K::kOpenai, "https://A.example").has_same_target(make(K::kOpenai, "https://a.example")));
  EXPECT_FALSE(make(K::kOpenai, std::nullopt).has_same_target(make(K::kOpenaiDecisions, std::nullopt)));
  // The name plays no part in the comparison, and "/" is stripped to nothing, which equals no
  // endpoint. The model does count for Tovra, as the next check shows.
  EXPECT_TRUE(make(K::kTovra, std::nullopt, "m", "A").has_same_target(make(K::kTovra, "/", "m", "B")));
  EXPECT_FALSE(make(K::kTovra, std::nullopt, "m").has_same_target(make(K::kTovra, std::nullopt, "n")));
  EXPECT_TRUE(make(K::kQuov, std::nullopt).has_same_target(make(K::kQuov, "  ")));
}

TEST(ConnectionTest, JsonForms) {
  // An id without hyphens and in capitals is written back in the hyphenated lower-case form. The
  // unknown key is ignored, and the two absent fields become null and an empty string.
  Connection c = Connection::from_json(
      json::parse(R"({"id":"0D6B6F7E3C1A4E8F9B2A5F6E7D8C9B0A","name":"N","provider":"openai","extra":1})"));
  EXPECT_EQ(json::dump(c.to_json()),
            std::string(R"({"id":")") + kId + R"(","name":"N","provider":"openai","baseUrl":null,"modelId":""})");
  // An array gives the fields in the order id, name, provider, base URL, model, and the model may
  // be left off. The blank base URL is kept as it came; only its use treats it as absent.
  Connection from_array = Connection::from_json(json::parse(std::string("[\"{") + kId + "}\",\"N\",\"ollama\",\"  \"]"));
  EXPECT_EQ(from_array.stored_base_url, "  ");
  EXPECT_EQ(Connection::from_json(json::parse(std::string("[\"urn:uuid:") + kId + "\",\"N\",\"tovra\",null,\"m\"]")).model_id, "m");
}

// Text (a stored payload, an agent line) is read with positions and sees
// repeated keys; an already parsed value has neither.
TEST(ConnectionTest, ReadErrors) {
  struct Bad {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // With its quotes the id takes 38 columns, which the expected positions rely on. In the
  // two-element array below, 1 + 38 + 1 + 3 + 1 puts the closing bracket at column 44.
  const std::string id = std::string("\"") + kId + "\"";
  const std::string unknown_kind =
      "unknown variant `OpenAI`, expected one of `openai`, `openai-decisions`, `openai-compatible`, `openrouter`, "
      "`anthropic`, `gemini`, `ollama`, `tovra`, `quov`, `mevaro`";
  // A missing field is reported at the closing brace, a wrong value at its last character, and a
  // sixth element at that element. The model may be absent but not null. The repeated name has an
  // empty from_value because the parsed value is accepted.
  const Bad bad[] = {
      {R"({"name":"N","provider":"openai"})", "missing field `id` at line 1 column 32", "missing field `id`"},
      {"{\"id\":" + id + ",\"provider\":\"openai\"}", "missing field `name` at line 1 column 65",
       "missing field `name`"},
      {"{\"id\":" + id + ",\"name\":\"N\",\"provider\":\"openai\",\"modelId\":null}",
       "invalid type: null, expected a string at line 1 column 90", "invalid type: null, expected a string"},
      {"{\"id\":" + id + ",\"name\":\"N\",\n \"name\" : \"M\",\"provider\":\"openai\"}",
       "duplicate field `name` at line 2 column 8", ""},
      {"[" + id + ",\"N\"]", "invalid length 2, expected struct Connection with 5 elements at line 1 column 44",
       "invalid length 2, expected struct Connection with 5 elements"},
      {"[" + id + ",\"N\",\"openai\",null,\"\",6]", "trailing characters at line 1 column 62",
       "invalid length 6, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct Connection at line 1 column 3",
       "invalid type: string \"x\", expected struct Connection"},
      {"7", "invalid type: integer `7`, expected struct Connection at line 1 column 1",
       "invalid type: integer `7`, expected struct Connection"},
      {"{\"id\":\"0d6b6f7e\",\"name\":\"N\",\"provider\":\"openai\"}",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 column 16",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {"{\"id\":" + id + ",\"name\":\"N\",\"provider\":\"OpenAI\"}", unknown_kind + " at line 1 column 75",
       unknown_kind},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(test::error_of([&] { Connection::from_json_text(b.text); }), b.from_text);
    // Parsing happens inside the check, so a text that json::parse refused would show up as a
    // wrong message.
    EXPECT_EQ(test::error_of([&] { Connection::from_json(json::parse(b.text)); }), b.from_value);
  }
}

// Both texts have to fail while being read as JSON. An "invalid length" message would mean that
// the nesting or the byte order mark got through and only the number of elements was refused.
TEST(ConnectionTest, TextLimits) {
  for (const std::string& text : {std::string(200, '[') + std::string(200, ']'), std::string("\xEF\xBB\xBF[]")}) {
    try {
      Connection::from_json_text(text);
      // Unlike FAIL(), this does not leave the test, so the second text is still tried.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().find("invalid length"), std::string::npos) << e.message();
    }
  }
  // 127 levels are still accepted, so the limit on nesting lies somewhere between that and the 200
  // refused above.
  EXPECT_NO_THROW(json::Document(std::string(127, '[') + std::string(127, ']')));
}

}  // namespace
}  // namespace tovra::config
