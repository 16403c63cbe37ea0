// Endpoint and redirect spellings that URL parsers read differently, each
// sent by every kind of client the program has, through a proxy that logs
// where each request was meant to go: a request reaches the host that our
// own parser (the one validation uses) sees, or nothing is sent at all.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "common/test_ca.h"
#include "config/connection.h"
#include "decision/openai/client.h"
#include "decision/request.h"
#include "harness/capture.h"
#include "harness/execute.h"
#include "models_service/download.h"
#include "net/servers.h"
#include "provider/discovery.h"
#include "support/url.h"

namespace tovra {
namespace {

using config::ProviderKind;
using test::EnvGuard;
using test::error_of;
using test::RawServer;

// Where a request logged by the proxy (or received directly) was meant to
// go, as "host:port".
std::string authority(const Url& url) { return url.host() + ":" + std::to_string(*url.port_or_default()); }

// A trailing dot names the same host to the resolver; clients differ on
// whether they keep it.
std::string without_root_dot(std::string authority) {
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && colon > 0 && authority[colon - 1] == '.') authority.erase(colon - 1, 1);
  return authority;
}

std::string reached(const std::string& head) {
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto sp = line.find(' ');
  const std::string method = line.substr(0, sp);
  const std::string target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
  if (method == "CONNECT") return target;
  if (!target.starts_with("/")) return authority(Url::parse(target));
  // Straight to the server, as loopback hosts are: the Host header names it.
  const auto at = head.find("\r\nHost: ");
  const std::string host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
  return authority(Url::parse("http://" + host));
}

std::string replaced(std::string text, const std::string& port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) text.replace(at, 6, port);
  return text;
}

// One server on 127.0.0.1 that is both the proxy of every non-loopback
// request and the peer of every loopback one. Its answer is a model-list
// page that always names a next page, so a listing that pages goes on until
// its limit; every other client fails on it, which is all these tests need.
class Spellings : public ::testing::Test {
 protected:
  Spellings()
      : server_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 34\r\nConnection: close\r\n\r\n"
                R"({"models":[],"nextPageToken":"t"})" "\n",
                RawServer::End::close),
        port_(server_.url().substr(17, server_.url().size() - 18)),
        http_proxy_("http_proxy", server_.url()),
        https_proxy_("https_proxy", server_.url()),
        all_proxy_("all_proxy", std::nullopt),
        no_proxy_("no_proxy", std::nullopt),
        no_proxy_upper_("NO_PROXY", std::nullopt) {}

  // Every host the server has been asked for since the last call.
  std::vector<std::string> hosts() {
    std::vector<std::string> out;
    const auto heads = server_.heads();
    for (size_t i = seen_; i < heads.size(); ++i) out.push_back(without_root_dot(reached(heads[i])));
    seen_ = heads.size();
    return out;
  }

  RawServer server_;
  std::string port_;
  size_t seen_ = 0;

 private:
  EnvGuard http_proxy_, https_proxy_, all_proxy_, no_proxy_, no_proxy_upper_;
};

// What happens to one endpoint spelling.
struct Spelling {
  std::string base_url;  // "{port}" stands for the server's port
  // "host:port" validation sees; "" when it refuses the endpoint; "unsent"
  // when it accepts a host name that the HTTP library cannot send to, which
  // the client then refuses before sending anything.
  std::string host;
};

// Each way a client sends requests to a connection's endpoint.
struct ClientKind {
  const char* name;
  std::function<void(const std::string& base_url)> send;
};

config::Connection connection(ProviderKind kind, const std::string& base_url) {
  config::Connection c;
  c.id = *Uuid::parse("0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a");
  c.name = "Trap";
  c.provider = kind;
  c.stored_base_url = base_url;
  c.model_id = kind == ProviderKind::kOpenaiDecisions ? "gpt-6-luna" : "m";
  return c;
}

const std::vector<ClientKind>& client_kinds() {
  static const std::vector<ClientKind> kinds{
      {"discovery", [](const std::string& base) { provider::discover_models(connection(ProviderKind::kOpenai, base), "sk-1"); }},
      // The first page names a next one: every later page goes out too.
      {"discovery pages",
       [](const std::string& base) { provider::discover_models(connection(ProviderKind::kGemini, base), "sk-1"); }},
      {"chat",
       [](const std::string& base) {
         harness::Input input;
         input.connection = connection(ProviderKind::kOpenai, base);
         input.request.connection_id = input.connection.id.to_string();
         input.request.model = "m";
         input.request.messages = {{"user", "hi", {}}};
         input.api_key = "sk-1";
         test::EventCapture capture;
         input.connection.validate();
         harness::run(input, "SYSTEM", harness::DispatchContext{});
       }},
      {"decisions",
       [](const std::string& base) {
         // As the decide command hands a connection to its decision harness.
         const config::Connection c = connection(ProviderKind::kOpenaiDecisions, base);
         c.validate();
         auto model = decision::openai::OpenAI::with_endpoint("sk-1", c.base_url() + "/decisions");
         model.evaluate(decision::DecisionRequest::from_json_text(
             R"({"state":"s","model":"gpt-6-luna","questions":{"n":{"type":"noul","instructions":"Open?"}}})"));
       }},
  };
  return kinds;
}

TEST_F(Spellings, EveryClientReachesTheHostValidationSawOrSendsNothing) {
  const Spelling spellings[] = {
      // A backslash ends the authority for our parser; others read a user name.
      {R"(http://localhost:{port}\@remote.invalid/v1)", "localhost:{port}"},
      {R"(https://api.openai.com\@remote.invalid/v1)", "api.openai.com:443"},
      {R"(https://api.openai.com:443\@remote.invalid/v1)", "api.openai.com:443"},
      {R"(https://remote.invalid\@api.openai.com/v1)", "remote.invalid:443"},
      {R"(http://remote.invalid\@localhost:{port}/v1)", ""},
      {R"(http:\\localhost:{port}\v1)", "localhost:{port}"},
      {R"(https:\\api.openai.com\v1)", "api.openai.com:443"},
      {"http:localhost:{port}/v1", "localhost:{port}"},
      // Tabs and newlines vanish wherever they stand.
      {"http://local\thost:{port}/v1", "localhost:{port}"},
      {"http://localhost:{port}/v1\n@remote.invalid", "localhost:{port}"},
      {"http://localhost\n@remote.invalid:{port}/v1", ""},
      // Percent-encoded dots and at signs.
      {"https://api.openai.com%2eremote.invalid/v1", "api.openai.com.remote.invalid:443"},
      {"http://localhost%2eremote.invalid:{port}/v1", ""},
      {"https://api.openai.com%40remote.invalid/v1", ""},
      {"http://127.0.0.1:{port}/v1/%2e%2e/%2E%2E/@remote.invalid", "127.0.0.1:{port}"},
      // User information.
      {"http://localhost:{port}@remote.invalid/v1", ""},
      {"https://user@api.openai.com/v1", ""},
      {"https://:@api.openai.com/v1", "api.openai.com:443"},
      // An at sign in the path, the query or the fragment.
      {"http://localhost:{port}/v1/@remote.invalid", "localhost:{port}"},
      {"http://localhost:{port}/v1?@remote.invalid", ""},
      {"http://localhost:{port}#@remote.invalid", ""},
      // Numeric and short IPv4 forms.
      {"http://2130706433:{port}/v1", "127.0.0.1:{port}"},
      {"http://127.1:{port}/v1", "127.0.0.1:{port}"},
      {"http://0x7f.1:{port}/v1", "127.0.0.1:{port}"},
      {"http://0177.0.0.1:{port}/v1", "127.0.0.1:{port}"},
      {"http://127.0.0.1.:{port}/v1", "127.0.0.1:{port}"},
      {"http://0x7f.1.remote.invalid:{port}/v1", ""},
      // Upper case.
      {"HTTP://LOCALHOST:{port}/V1", "localhost:{port}"},
      {"HTTPS://API.OPENAI.COM/v1", "api.openai.com:443"},
      // A trailing dot.
      {"http://localhost.:{port}/v1", ""},
      {"https://api.openai.com./v1", "api.openai.com.:443"},
      // IDNA.
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:{port}/v1",
       "localhost:{port}"},
      {"https://b\xC3\xBC" "cher.example/v1", "xn--bcher-kva.example:443"},
      {"https://fa\xC3\x9F.example/v1", "xn--fa-hia.example:443"},
      {"https://remote\xE3\x80\x82invalid/v1", "remote.invalid:443"},
      {"https://api.openai.com /v1", ""},
      // Host names our parser takes but libcurl refuses.
      {"https://a!b.remote.invalid/v1", "unsent"},
      {"https://a*b.remote.invalid/v1", "unsent"},
  };
  for (const Spelling& s : spellings) {
    const std::string base = replaced(s.base_url, port_);
    const std::string expected = replaced(s.host, port_);
    SCOPED_TRACE("base URL " + base);
    const std::string refusal = error_of([&] { connection(ProviderKind::kOpenai, base).validate(); });
    EXPECT_EQ(refusal.empty(), !expected.empty()) << refusal;
    for (const ClientKind& kind : client_kinds()) {
      SCOPED_TRACE(kind.name);
      const std::string failure = error_of([&] { kind.send(base); });
      const auto hosts = this->hosts();
      if (expected.empty() || expected == "unsent") {
        EXPECT_TRUE(hosts.empty()) << hosts.front();
        EXPECT_FALSE(failure.empty());
        continue;
      }
      EXPECT_FALSE(hosts.empty()) << "nothing was sent: " << failure;
      for (const std::string& host : hosts) EXPECT_EQ(host, without_root_dot(expected));
    }
  }
}

// A model host's redirect, read against the URL that answered it.
struct Redirect {
  std::string location;  // "{port}" stands for the answering server's port
  std::string host;      // "host:port" the next request goes to, or "" when none may go
};

TEST_F(Spellings, DownloadRedirectsGoWhereOurParserReadsThem) {
  const Redirect redirects[] = {
      {R"(https://127.0.0.1:{port}\@remote.invalid/f)", "127.0.0.1:{port}"},
      {R"(/\remote.invalid/f)", "remote.invalid:443"},
      {R"(\\remote.invalid\f)", "remote.invalid:443"},
      {"//remote.invalid/f", "remote.invalid:443"},
      {"https:remote.invalid/f", "127.0.0.1:{port}"},
      {"HTTPS://REMOTE.INVALID/f", "remote.invalid:443"},
      {"https://local\thost:{port}/f", "localhost:{port}"},
      {"https://0x7f.1:{port}/f", "127.0.0.1:{port}"},
      {"https://b\xC3\xBC" "cher.example/f", "xn--bcher-kva.example:443"},
      {"https://remote.invalid./f", "remote.invalid.:443"},
      {"https://user:pw@remote.invalid/f", "remote.invalid:443"},
      {"/f?@remote.invalid", "127.0.0.1:{port}"},
      {"http://remote.invalid/f", ""},
      {"http:/f", ""},
      {"https://remote.invalid%2f/f", ""},
      {"https://[::1/f", ""},
  };
  test::TestCa ca;
  test::LoopbackServer model_host(ca.server_cert_file().string(), ca.server_key_file().string());
  std::mutex mu;
  std::vector<std::string> direct;  // hosts of the requests after the first
  model_host.server().Get(R"(/start/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", replaced(redirects[std::stoi(req.matches[1])].location,
                                        std::to_string(model_host.port())));
  });
  model_host.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    direct.push_back(authority(Url::parse("https://" + req.get_header_value("Host"))));
    res.status = 404;
  });
  model_host.start();
  models_service::DownloadSettings settings;
  settings.ca_file = ca.ca_file().string();
  test::TempDir folder;

  for (size_t i = 0; i < std::size(redirects); ++i) {
    const std::string expected = replaced(redirects[i].host, std::to_string(model_host.port()));
    SCOPED_TRACE("Location " + redirects[i].location);
    const models_service::DownloadTarget target{folder.path(), "f.gguf", model_host.url("/start/" + std::to_string(i)),
                                                1, std::string(64, '0'), std::nullopt};
    const std::string failure =
        error_of([&] { models_service::install_file(target, [](auto, auto, auto) {}, settings); });
    std::vector<std::string> hosts = this->hosts();
    {
      std::lock_guard lock(mu);
      hosts.insert(hosts.end(), direct.begin(), direct.end());
      direct.clear();
    }
    EXPECT_FALSE(failure.empty());
    if (expected.empty()) {
      EXPECT_TRUE(hosts.empty()) << hosts.front();
      continue;
    }
    EXPECT_EQ(hosts.size(), 1u) << failure;
    for (const std::string& host : hosts) EXPECT_EQ(without_root_dot(host), without_root_dot(expected));
  }
}

}  // namespace
}  // namespace tovra
