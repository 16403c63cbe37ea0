#include "provider/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/test_ca.h"
#include "net/servers.h"
#include "support/json_write.h"

namespace tovra::provider {
namespace {

using config::ProviderKind;
using json::Value;
using test::error_of;

// A model-list endpoint on 127.0.0.1 that answers GET {path} with the page
// its handler picks, and records each request's query and key headers.
class CatalogServer {
 public:
  using Page = std::function<std::string(const httplib::Request&, int n)>;
  CatalogServer(std::string path, Page page) {
    server_.server().Get(path, [this, page](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string query;
      for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
      queries.push_back(query);
      auth.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("x-api-key") + "|" +
                     req.get_header_value("x-goog-api-key"));
      res.set_content(page(req, static_cast<int>(queries.size())), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> queries, auth;

 private:
  std::mutex mu_;
  test::LoopbackServer server_;
};

config::Connection connection(ProviderKind kind, std::string base_url) {
  config::Connection c;
  c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
  c.name = "Work";
  c.provider = kind;
  c.stored_base_url = std::move(base_url);
  return c;
}

std::string listing(const std::vector<Model>& models) { return json::dump(to_json(models)); }

TEST(DiscoveryTest, GeminiPagesAndFilters) {
  CatalogServer server("/models", [](const httplib::Request& req, int n) -> std::string {
    if (n == 1)
      return R"({"models":[{"name":"models/gemini-a","displayName":"Gemini A","supportedGenerationMethods":["generateContent"]},)"
             R"({"name":"models/embed","supportedGenerationMethods":["embedContent"]}],"nextPageToken":"p 2"})";
    return R"({"models":[{"name":"models/models/gemini-b","supportedGenerationMethods":["countTokens","generateContent"]}],"nextPageToken":""})";
  });
  auto models = discover_models(connection(ProviderKind::kGemini, server.url()), "g-key");
  EXPECT_EQ(listing(models),
            R"([{"id":"gemini-a","displayName":"Gemini A"},{"id":"gemini-b","displayName":"models/models/gemini-b"}])");
  // The empty token of the second page ends the listing.
  EXPECT_EQ(server.queries, (std::vector<std::string>{"", "pageToken=p 2;"}));
  EXPECT_EQ(server.auth[0], "||g-key");
}

TEST(DiscoveryTest, AnthropicCursorNeedsHasMoreAndLastId) {
  CatalogServer server("/models", [](const httplib::Request&, int n) -> std::string {
    if (n == 1) return R"({"data":[{"id":"claude-b","display_name":"Claude B"}],"has_more":true,"last_id":"claude-b"})";
    return R"({"data":[{"id":"claude-a","display_name":"Claude A","created":5}],"has_more":true})";
  });
  auto models = discover_models(connection(ProviderKind::kAnthropic, server.url()), "a-key");
  EXPECT_EQ(listing(models),
            R"([{"id":"claude-a","displayName":"Claude A","createdAt":5},{"id":"claude-b","displayName":"Claude B"}])");
  EXPECT_EQ(server.queries, (std::vector<std::string>{"", "after_id=claude-b;"}));
  EXPECT_EQ(server.auth[0], "|a-key|");
}

TEST(DiscoveryTest, OpenaiCatalogNamesAndRetiredModels) {
  CatalogServer server("/models", [](const httplib::Request&, int) -> std::string {
    return R"({"data":[{"id":"gpt-5-mini","created":1700000000},{"id":"zz-unknown","created":-1},)"
           R"({"id":"gpt-4o","created":1.5},{"object":"model"},{"id":7}]})";
  });
  auto models = discover_models(connection(ProviderKind::kOpenai, server.url()), "sk");
  EXPECT_EQ(listing(models),
            R"([{"id":"gpt-4o","displayName":"GPT-4o"},{"id":"gpt-5-mini","displayName":"GPT-5 Mini","createdAt":1700000000},)"
            R"({"id":"zz-unknown","displayName":"zz-unknown"}])");
  EXPECT_EQ(server.auth[0], "Bearer sk||");
}

TEST(DiscoveryTest, OpenrouterToolsRepeatsAndOrder) {
  CatalogServer server("/models", [](const httplib::Request&, int) -> std::string {
    return R"({"data":[{"id":"b/m","name":"B","supported_parameters":["tools","temperature"]},)"
           R"({"id":"a/m","name":"A","supported_parameters":["temperature"]},{"id":"b/m","name":"B2"}]})";
  });
  auto models = discover_models(connection(ProviderKind::kOpenrouter, server.url()), "or");
  EXPECT_EQ(listing(models), R"([{"id":"a/m","displayName":"A","supportsTools":false},{"id":"b/m","displayName":"B2"}])");
}

TEST(DiscoveryTest, OllamaTagsWithoutKey) {
  CatalogServer server("/api/tags", [](const httplib::Request&, int) -> std::string {
    return R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})";
  });
  auto models = discover_models(connection(ProviderKind::kOllama, server.url()), "");
  EXPECT_EQ(listing(models), R"([{"id":"llama3:8b","displayName":"llama3:8b"}])");
  EXPECT_EQ(server.auth[0], "||");
}

TEST(DiscoveryTest, Failures) {
  CatalogServer endless("/models", [](const httplib::Request&, int n) -> std::string {
    return R"({"data":[],"has_more":true,"last_id":"x)" + std::to_string(n) + "\"}";
  });
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kAnthropic, endless.url()), "k"); }),
            "The model catalog exceeded the pagination limit.");
  EXPECT_EQ(endless.queries.size(), 50u);

  CatalogServer invalid("/models", [](const httplib::Request&, int) -> std::string { return R"({"data":{}})"; });
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, invalid.url()), std::nullopt); }),
            "The provider returned an invalid model catalog.");
  CatalogServer not_json("/models", [](const httplib::Request&, int) -> std::string { return "<html>"; });
  EXPECT_NE(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, not_json.url()), std::nullopt); }), "");

  EXPECT_EQ(error_of([] { discover_models(connection(ProviderKind::kOpenrouter, "http://127.0.0.1:9"), ""); }),
            "Supply an API key for Work.");
  EXPECT_EQ(error_of([] { discover_models(connection(ProviderKind::kOpenaiCompatible, "http://127.0.0.1:9"), std::nullopt); }),
            "Could not connect to the provider.");
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, endless.url() + "/missing"), std::nullopt); }),
            "The endpoint or model was not found. Check the endpoint and model ID. (HTTP 404 Not Found)");
}

// Behind a TLS-inspecting proxy the user names its CA with SSL_CERT_FILE or
// SSL_CERT_DIR; the listing trusts it as other programs do, and only it.
TEST(DiscoveryTest, TrustsTheCaTheEnvironmentNames) {
  test::TestCa ca, other;
  test::LoopbackServer server(ca.server_cert_file().string(), ca.server_key_file().string());
  server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"m"}]})", "application/json");
  });
  server.start();
  const auto list = [&] { return listing(discover_models(connection(ProviderKind::kOpenaiCompatible, server.url("/v1")), "k")); };
  {
    test::EnvGuard file("SSL_CERT_FILE", ca.ca_file().string()), dir("SSL_CERT_DIR", std::nullopt);
    EXPECT_EQ(list(), R"([{"id":"m","displayName":"m"}])");
  }
  {
    test::EnvGuard file("SSL_CERT_FILE", std::nullopt), dir("SSL_CERT_DIR", ca.ca_dir().string());
    EXPECT_EQ(list(), R"([{"id":"m","displayName":"m"}])");
  }
  test::EnvGuard file("SSL_CERT_FILE", other.ca_file().string()), dir("SSL_CERT_DIR", other.ca_dir().string());
  EXPECT_EQ(error_of(list), "Could not connect to the provider.");
}

TEST(DiscoveryTest, FixedAndLocalKinds) {
  auto decisions = connection(ProviderKind::kOpenaiDecisions, "");
  decisions.stored_base_url.reset();
  decisions.model_id = "gpt-6-luna";
  EXPECT_EQ(listing(discover_models(decisions, std::nullopt)), R"([{"id":"gpt-6-luna","displayName":"GPT-6 Luna"}])");

  const Value status = json::parse(
      R"({"models":[{"id":"b","name":"B","installed":true},{"id":"a","name":"A","installed":false},{"id":"c","name":"C","installed":true}]})");
  EXPECT_EQ(listing(installed_models(status)), R"([{"id":"b","displayName":"B"},{"id":"c","displayName":"C"}])");
  EXPECT_EQ(listing(installed_models(json::parse(R"({"models":[]})"))), "[]");
}

}  // namespace
}  // namespace tovra::provider
