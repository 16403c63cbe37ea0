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
  // The page function is copied into the handler, because the constructor's argument is gone by
  // the time requests arrive. Other paths have no handler and get a 404, which the Failures test
  // uses.
  CatalogServer(std::string path, Page page) {
    server_.server().Get(path, [this, page](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler, so the count passed to page belongs to this request.
      std::lock_guard lock(mu_);
      std::string query;
      // Parameters are recorded decoded, as in "pageToken=p 2;", and a request without a query
      // records an empty string.
      for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
      queries.push_back(query);
      // A missing header reads as empty, so the slots stay in place: "||g-key" means that only
      // x-goog-api-key was sent.
      auth.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("x-api-key") + "|" +
                     req.get_header_value("x-goog-api-key"));
      // The query has already been pushed, so n is 1 for the first request.
      res.set_content(page(req, static_cast<int>(queries.size())), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  // Tests read these without the lock, after discover_models has returned.
  std::vector<std::string> queries, auth;

 private:
  std::mutex mu_;
  // Declared last, so it is destroyed first, while the mutex and vectors its handler uses still
  // exist.
  test::LoopbackServer server_;
};

config::Connection connection(ProviderKind kind, std::string base_url) {
  config::Connection c;
  c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
  // The name appears in the error for a missing key, "Supply an API key for Work."
  c.name = "Work";
  c.provider = kind;
  c.stored_base_url = std::move(base_url);
  return c;
}

// Comparing text also checks the order of members and that absent values are left out, not written
// as null.
std::string listing(const std::vector<Model>& models) { return json::dump(to_json(models)); }

TEST(DiscoveryTest, GeminiPagesAndFilters) {
  // The first page's embed model is dropped because its methods lack generateContent. The token "p
  // 2" has a space, so it must be encoded in the URL to arrive whole. The second page's name loses
  // both "models/" prefixes in the id but keeps them in the display name, which falls back to the
  // raw name.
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
  // The second page says has_more but gives no last_id, so there is no cursor to follow and the
  // listing ends after two requests. The result is sorted by id: claude-a, from the second page,
  // comes first.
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
  // Times of -1 and 1.5 are dropped but their models stay. Items without a string id or name are
  // left out. Known ids take their display name from the bundled catalog; zz-unknown shows its id.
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
  // The later b/m replaces the earlier one whole: it has no supported_parameters, so supportsTools
  // is absent instead of carried over as true. For a/m the list exists without "tools", which
  // gives false.
  EXPECT_EQ(listing(models), R"([{"id":"a/m","displayName":"A","supportsTools":false},{"id":"b/m","displayName":"B2"}])");
}

TEST(DiscoveryTest, OllamaTagsWithoutKey) {
  CatalogServer server("/api/tags", [](const httplib::Request&, int) -> std::string {
    return R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})";
  });
  auto models = discover_models(connection(ProviderKind::kOllama, server.url()), "");
  EXPECT_EQ(listing(models), R"([{"id":"llama3:8b","displayName":"llama3:8b"}])");
  // An empty key sends no key header at all.
  EXPECT_EQ(server.auth[0], "||");
}

TEST(DiscoveryTest, Failures) {
  // Each page names a new cursor, x1, x2 and so on, so a check for a repeated cursor could not end
  // this listing; the page limit has to.
  CatalogServer endless("/models", [](const httplib::Request&, int n) -> std::string {
    return R"({"data":[],"has_more":true,"last_id":"x)" + std::to_string(n) + "\"}";
  });
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kAnthropic, endless.url()), "k"); }),
            "The model catalog exceeded the pagination limit.");
  // The fiftieth page is still fetched, and the error comes in place of a fifty-first request.
  EXPECT_EQ(endless.queries.size(), 50u);

  // Here data is an object and there is no models array to fall back on.
  CatalogServer invalid("/models", [](const httplib::Request&, int) -> std::string { return R"({"data":{}})"; });
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, invalid.url()), std::nullopt); }),
            "The provider returned an invalid model catalog.");
  CatalogServer not_json("/models", [](const httplib::Request&, int) -> std::string { return "<html>"; });
  EXPECT_NE(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, not_json.url()), std::nullopt); }), "");

  // The missing key is reported before any connection: the next check uses the same address and
  // does get the connection error.
  EXPECT_EQ(error_of([] { discover_models(connection(ProviderKind::kOpenrouter, "http://127.0.0.1:9"), ""); }),
            "Supply an API key for Work.");
  EXPECT_EQ(error_of([] { discover_models(connection(ProviderKind::kOpenaiCompatible, "http://127.0.0.1:9"), std::nullopt); }),
            "Could not connect to the provider.");
  // The request goes to /missing/models, which has no handler.
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kOpenaiCompatible, endless.url() + "/missing"), std::nullopt); }),
            "The endpoint or model was not found. Check the endpoint and model ID. (HTTP 404 Not Found)");
}

// The listing is read from the parser's events, not from a tree of the body:
// each shape reads as the tree would, a member given twice counting with its
// last value.
TEST(DiscoveryTest, PagesReadAsTheirTreeReads) {
  // In the first case the first item's id ends as 7, which is no string, so its name "n" serves as
  // the id. Its created ends as "x" and its parameters as an object, so both are left out. The
  // second item's created ends as 2 and is kept, while its null name gives way to the id.
  struct Case {
    const char* what;
    ProviderKind kind;
    // For created, 18446744073709551615 is the largest 64-bit value and is kept; one more, -0 and
    // 1e3 are dropped. In the last body the fault is reported at column 21, the bracket after the
    // comma.
    std::string body;
    std::string listed;  // or the error
  } cases[] = {
      {"a repeated member counts with its last value", ProviderKind::kOpenrouter,
       R"({"data":[{"id":"a","id":7,"name":"n","created":1,"created":"x","supported_parameters":["tools"],)"
       R"("supported_parameters":{"tools":1}},{"id":"b","created":"x","created":2,"name":"B","name":null}]})",
       R"([{"id":"b","displayName":"b","createdAt":2},{"id":"n","displayName":"n"}])"},
      {"a repeated data that is no longer an array gives way to models", ProviderKind::kOpenaiCompatible,
       R"({"data":[{"id":"gone"}],"models":[{"id":"m"}],"data":"none"})", R"([{"id":"m","displayName":"m"}])"},
      {"data comes before models, wherever each stands", ProviderKind::kOpenaiCompatible,
       R"({"models":[{"id":"m"}],"data":[{"id":"d"}]})", R"([{"id":"d","displayName":"d"}])"},
      {"only the body's own members and items count", ProviderKind::kOpenrouter,
       R"({"data":[[{"id":"nested"}],"text",3,null,{"id":"x","meta":{"id":"inner","data":[{"id":"deep"}]},)"
       R"("supported_parameters":[["tools"],{"t":"tools"},"temperature"]}],"extra":{"data":[{"id":"y"}]}})",
       R"([{"id":"x","displayName":"x","supportsTools":false}])"},
      {"names in their order of preference", ProviderKind::kOpenaiCompatible,
       R"({"data":[{"name":"N","displayName":"D","id":"a"},{"display_name":"S","displayName":"D","id":"b"},)"
       R"({"name":"models/c"},{"id":"d","display_name":1,"displayName":["x"]}]})",
       R"([{"id":"a","displayName":"D"},{"id":"b","displayName":"S"},{"id":"c","displayName":"models/c"},)"
       R"({"id":"d","displayName":"d"}])"},
      {"numbers: only a whole non-negative created is kept", ProviderKind::kOpenaiCompatible,
       R"({"data":[{"id":"a","created":18446744073709551615},{"id":"b","created":18446744073709551616},)"
       R"({"id":"c","created":-0},{"id":"d","created":1e3},{"id":"e","created":0}]})",
       R"([{"id":"a","displayName":"a","createdAt":18446744073709551615},{"id":"b","displayName":"b"},)"
       R"({"id":"c","displayName":"c"},{"id":"d","displayName":"d"},{"id":"e","displayName":"e","createdAt":0}])"},
      {"gemini: the last list of methods decides", ProviderKind::kGemini,
       R"({"models":[{"name":"a","supportedGenerationMethods":["generateContent"],"supportedGenerationMethods":[]},)"
       R"({"name":"b","supportedGenerationMethods":"generateContent"},)"
       R"({"name":"c","supportedGenerationMethods":[["generateContent"]],"supportedGenerationMethods":["generateContent"]}]})",
       R"([{"id":"c","displayName":"c"}])"},
      {"a body that is not an object", ProviderKind::kOpenaiCompatible, R"([{"data":[{"id":"a"}]}])",
       "The provider returned an invalid model catalog."},
      {"a fault of the text", ProviderKind::kOpenaiCompatible, "{\"data\":[{\"id\":\"a\"},]}",
       "trailing comma at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogServer server(c.kind == ProviderKind::kOllama ? "/api/tags" : "/models",
                         [&](const httplib::Request&, int) { return c.body; });
    std::string listed;
    const std::string error = error_of([&] { listed = listing(discover_models(connection(c.kind, server.url()), "k")); });
    // A throw leaves listed empty, so one expected text serves for both outcomes.
    EXPECT_EQ(error.empty() ? listed : error, c.listed);
  }
}

// Pages are bound together as one body is: a provider cannot make a listing
// hold many bodies' worth of models.
TEST(DiscoveryTest, ThePagesOfOneListingAreBoundAsOneBody) {
  // Builds a page with one model, m1 for n = 1, and a member of the given size that the listing
  // ignores.
  const auto page = [](std::size_t bytes, int n, bool more) {
    std::string body = R"({"data":[{"id":"m)" + std::to_string(n) + R"(","pad":")";
    body.append(bytes, 'x');
    return body + R"("}],"has_more":)" + (more ? "true" : "false") + R"(,"last_id":"m)" + std::to_string(n) + "\"}";
  };
  // Two pages of 17 MiB make 34 MiB and fail together, though the first passed alone.
  CatalogServer halves("/models", [&](const httplib::Request&, int n) { return page(17u << 20, n, n < 2); });
  EXPECT_EQ(error_of([&] { discover_models(connection(ProviderKind::kAnthropic, halves.url()), "k"); }),
            "The provider returned an invalid model catalog.");
  EXPECT_EQ(halves.queries.size(), 2u);

  // 31 MiB and then about 1000 bytes pass, so a second page as such is no problem; the sum counts.
  CatalogServer within("/models", [&](const httplib::Request&, int n) { return page(n == 1 ? 31u << 20 : 1000, n, n < 2); });
  EXPECT_EQ(listing(discover_models(connection(ProviderKind::kAnthropic, within.url()), "k")),
            R"([{"id":"m1","displayName":"m1"},{"id":"m2","displayName":"m2"}])");
}

// The list written record by record is the text of its tree, in each layout.
TEST(DiscoveryTest, AListIsWrittenAsItsTreeIsWritten) {
  // The texts hold a line separator, an escape, a next-line character, a DEL and a quote, which
  // the layouts may escape differently. The optional values cover present, absent, zero and false.
  const std::vector<Model> models = {
      {"a\u2028\x1b", "A \u0085\x7f\"", 7, true},
      {"b", "B", std::nullopt, false},
      {"c", "C", 0, std::nullopt},
  };
  for (const json::Layout layout : {json::Layout{false, json::Controls::c0}, json::Layout{false, json::Controls::lines},
                                    json::Layout{true, json::Controls::c0}, json::Layout{true, json::Controls::all}}) {
    for (const std::vector<Model>& list : {models, std::vector<Model>{}}) {
      const Value tree = to_json(list);
      // Picks the tree writer that matches the layout; only dump_pretty takes the controls as an
      // argument.
      const std::string expected = layout.indented ? json::dump_pretty(tree, layout.controls)
                                   : layout.controls == json::Controls::lines ? json::dump_line(tree)
                                                                              : json::dump(tree);
      // write_json must append to the text it is given, not replace it.
      std::string written = "prefix";
      write_json(written, list, layout);
      EXPECT_EQ(written, "prefix" + expected);
    }
  }
}

// Behind a TLS-inspecting proxy the user names its CA with SSL_CERT_FILE or
// SSL_CERT_DIR; the listing trusts it as other programs do, and only it.
TEST(DiscoveryTest, TrustsTheCaTheEnvironmentNames) {
  // The server's certificate comes from ca; other is a valid CA that did not sign it.
  test::TestCa ca, other;
  test::LoopbackServer server(ca.server_cert_file().string(), ca.server_key_file().string());
  server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"m"}]})", "application/json");
  });
  server.start();
  // Each call runs a new listing, so the environment has to be read anew each time; trust kept
  // from an earlier call would make the last check fail.
  const auto list = [&] { return listing(discover_models(connection(ProviderKind::kOpenaiCompatible, server.url("/v1")), "k")); };
  {
    // One variable is set and the other removed, so each is shown to work by itself. The block
    // ends these guards before the next pair is made.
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
  // connection() stored an empty text; this kind is tested with no base URL at all. The single
  // model comes from model_id, without a server or a key.
  decisions.stored_base_url.reset();
  decisions.model_id = "gpt-6-luna";
  EXPECT_EQ(listing(discover_models(decisions, std::nullopt)), R"([{"id":"gpt-6-luna","displayName":"GPT-6 Luna"}])");

  const Value status = json::parse(
      R"({"models":[{"id":"b","name":"B","installed":true},{"id":"a","name":"A","installed":false},{"id":"c","name":"C","installed":true}]})");
  // Model a is dropped because it is not installed.
  EXPECT_EQ(listing(installed_models(status)), R"([{"id":"b","displayName":"B"},{"id":"c","displayName":"C"}])");
  EXPECT_EQ(listing(installed_models(json::parse(R"({"models":[]})"))), "[]");
}

}  // namespace
}  // namespace tovra::provider
