/*
 * Checks which servers an HTTPS client trusts and which redirects it follows, over real TLS
 * connections to 127.0.0.1. The fixture makes two CAs and starts a TLS server with a certificate
 * of the first, so a client that is told of the second must refuse it. A refused request shows up
 * as an HttpError of kind no_response, not as a status. The redirect tests are a table run through
 * one parameterized body.
 */
#include <gtest/gtest.h>

#include "common/test_ca.h"
#include "net/http.h"
#include "net/servers.h"

// Requests and options are written with designated initializers; GCC 12 warns
// about every member they leave at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;

namespace net = tovra::net;
using net::HttpError;
using net::HttpErrorKind;
using tovra::Url;
using tovra::test::EnvGuard;
using tovra::test::LoopbackServer;
using tovra::test::read_all;
using tovra::test::TestCa;

namespace {

// One TLS server and one plain server for the whole suite; certificates are
// slow to make.
class Https : public ::testing::Test {
 protected:
  // Handlers are registered before start() on both servers. The lambdas capture nothing: plain_
  // and tls_ are static and url() is called per request, so /to-https can name the very server
  // being set up here, whose port is not known yet.
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    other_ca_ = new TestCa();
    plain_ = new LoopbackServer();
    plain_->server().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain http", "text/plain");
    });
    plain_->start();

    tls_ = new LoopbackServer(ca_->server_cert_file().string(), ca_->server_key_file().string());
    auto& s = tls_->server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over TLS", "text/plain");
    });
    s.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_->url("/plain"), 302);
    });
    s.Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->url("/hello"), 301);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // Locations read the way browsers read them, not as other parsers do.
    s.Get("/backslash", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("\\hello", 307); });
    // The IPv6 bracket is never closed, so this Location cannot be parsed as a URL.
    s.Get("/unparsable", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://[::1/x", 302); });
    tls_->start();
  }

  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete other_ca_;
    delete ca_;
  }

  // Works on a copy and fills in the CA of the running suite. The redirect table cannot do this
  // itself: its rows are built when the tests are registered, while ca_ is still null.
  static net::ClientOptions trusting(net::ClientOptions o) {
    o.ca_file = ca_->ca_file().string();
    return o;
  }

  static TestCa* ca_;
  static TestCa* other_ca_;
  static LoopbackServer* plain_;
  static LoopbackServer* tls_;
};

TestCa* Https::ca_ = nullptr;
TestCa* Https::other_ca_ = nullptr;
LoopbackServer* Https::plain_ = nullptr;
LoopbackServer* Https::tls_ = nullptr;

TEST_F(Https, ServerIsVerifiedAgainstTheGivenCa) {
  net::Client client(trusting({.https_only = true}));
  auto r = client.send({.url = Url::parse(tls_->url("/hello"))});
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(read_all(r), "hello over TLS");
}

TEST_F(Https, UntrustedServerGetsNoResponse) {
  for (std::string ca_file : {std::string(), other_ca_->ca_file().string()}) {
    net::Client client({.ca_file = ca_file});
    try {
      client.send({.url = Url::parse(tls_->url("/hello"))});
      // Reached only if send() returned. ADD_FAILURE does not leave the loop, so the second CA
      // file is still tried.
      ADD_FAILURE() << "a certificate of an untrusted CA was accepted (ca_file '" << ca_file << "')";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::no_response) << e.full_text();
    }
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL reads them: each names the CA
// file or folder in place of the built-in one. Verification stays on, and a
// client's own CA file still replaces them all.
TEST_F(Https, TheCaFileAndFolderOfTheEnvironmentReplaceTheBuiltInOnes) {
  // For the two variables, nullopt means removed and "" means set to an empty text; the table has
  // rows for both.
  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    std::string ca_file;  // the client option
    bool trusted;
  };
  const std::string ca = ca_->ca_file().string(), other = other_ca_->ca_file().string();
  // In "the option wins" both variables lead to the right CA, but the client option names the
  // other one, so the server must be refused.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "", false},
      {"file", ca, std::nullopt, "", true},
      {"folder", std::nullopt, ca_->ca_dir().string(), "", true},
      // (Both test CAs have one subject, so their folders cannot be listed together.)
      {"folder among others", std::nullopt, ca_->dir().string() + ":" + ca_->ca_dir().string(), "", true},
      {"file of another CA", other, std::nullopt, "", false},
      {"folder of another CA", std::nullopt, other_ca_->ca_dir().string(), "", false},
      {"empty is unset", "", "", "", false},
      {"missing file", (ca_->dir() / "missing.pem").string(), std::nullopt, "", false},
      {"the option wins", ca, ca_->ca_dir().string(), other, false},
      {"the option alone", other, std::nullopt, ca, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed on each pass, so nothing from the caller's environment
    // leaks into a case. The guards are declared before the client and so outlive it.
    EnvGuard file("SSL_CERT_FILE", c.cert_file), dir("SSL_CERT_DIR", c.cert_dir);
    net::Client client({.https_only = true, .ca_file = c.ca_file});
    try {
      auto r = client.send({.url = Url::parse(tls_->url("/hello"))});
      EXPECT_TRUE(c.trusted) << "an untrusted server was accepted";
      EXPECT_EQ(read_all(r), "hello over TLS");
    } catch (const HttpError& e) {
      EXPECT_FALSE(c.trusted) << e.full_text();
      EXPECT_EQ(e.kind(), HttpErrorKind::no_response) << e.full_text();
    }
  }
}

struct RedirectCase {
  const char* name;
  std::string path;  // on the TLS server, or an absolute URL
  net::ClientOptions options;
  int status;  // expected final status; 0 = no response
  std::string cause;  // expected in the error's text
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RedirectCase.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

// gtest treats this as a suite of its own: the inherited SetUpTestSuite runs again and points the
// static members at new CAs and servers.
class HttpsRedirects : public Https, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpsRedirects, FollowsOnlyWhatTheOptionsAllow) {
  const RedirectCase& c = GetParam();
  net::Client client(trusting(c.options));
  // A path with no leading slash goes to the plain server, cut at its first slash: "plain:/plain"
  // has it at index 6, which leaves "/plain".
  Url url = Url::parse(c.path.starts_with("/") ? tls_->url(c.path) : plain_->url(c.path.substr(c.path.find('/'))));
  // A redirect that is not followed is a normal response: with max_redirects left out, /to-https
  // ends in its own 301.
  if (c.status != 0) {
    auto r = client.send({.url = url});
    EXPECT_EQ(r.status(), c.status);
    return;
  }
  try {
    auto r = client.send({.url = url});
    ADD_FAILURE() << "got HTTP " << r.status() << " " << read_all(r);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::no_response) << e.full_text();
    EXPECT_NE(e.full_text().find(c.cause), std::string::npos) << e.full_text();
  }
}

// The names become part of the test names, so they must be unique and hold just letters, digits
// and underscores. With max_redirects at 3, /loop points to itself until the limit ends the
// request with an error that mentions redirects.
INSTANTIATE_TEST_SUITE_P(
    Https, HttpsRedirects,
    ::testing::Values(
        RedirectCase{"https_to_https_followed", "/to-https", {.https_only = true, .max_redirects = 10}, 200, ""},
        RedirectCase{"not_followed_when_off", "/to-https", {.https_only = true}, 301, ""},
        RedirectCase{"https_to_http_refused", "/to-http", {.https_only = true, .max_redirects = 10}, 0,
                     "only https URLs are allowed"},
        RedirectCase{"http_first_request_refused", "plain:/plain", {.https_only = true}, 0,
                     "only https URLs are allowed"},
        RedirectCase{"https_to_http_allowed_without_https_only", "/to-http", {.max_redirects = 10}, 200, ""},
        RedirectCase{"too_many_redirects", "/loop", {.https_only = true, .max_redirects = 3}, 0, "redirects"},
        RedirectCase{"backslash_read_as_slash", "/backslash", {.https_only = true, .max_redirects = 10}, 200, ""},
        RedirectCase{"unparsable_location_refused", "/unparsable", {.https_only = true, .max_redirects = 10}, 0,
                     "invalid redirect location"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
