// libcurl: HTTPS to a local cpp-httplib server whose certificate comes from a
// test CA. Verification stays on; only the trust anchor changes.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/test_ca.h"

namespace {

using tovra::test::TestCa;

enum class Trust { kCaFile, kCaBlob, kSystemStore, kOtherCa };

struct FetchCase {
  const char* name;
  const char* host;
  Trust trust;
  CURLcode expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// One server and two CAs are shared by all cases through static members. The server's certificate
// comes from ca_; other_ca_ exists only to be the wrong anchor.
class CurlHttps : public ::testing::TestWithParam<FetchCase> {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ca_ = new TestCa();
    other_ca_ = new TestCa();
    server_ = new httplib::SSLServer(ca_->server_cert_file().c_str(), ca_->server_key_file().c_str());
    // A failed ASSERT returns from this function and leaves thread_ null, which is why the
    // teardown tests the pointer before joining.
    ASSERT_TRUE(server_->is_valid()) << "the server did not take the test certificate";
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over TLS", "text/plain");
    });
    // Bound and listening on return, so clients may connect before the
    // accept loop runs.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    // A stop() that comes before the accept loop runs is lost: wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static void TearDownTestSuite() {
    // stop() makes listen_after_bind return, so the join can finish. The thread must be joined
    // before it is deleted, as destroying a joinable std::thread terminates the process, and the
    // server must outlive the thread that runs in it.
    if (server_) server_->stop();
    if (thread_) {
      thread_->join();
      delete thread_;
    }
    delete server_;
    delete other_ca_;
    delete ca_;
    thread_ = nullptr;
    server_ = nullptr;
    other_ca_ = ca_ = nullptr;
    curl_global_cleanup();
  }

  static TestCa* ca_;
  static TestCa* other_ca_;
  static httplib::SSLServer* server_;
  static std::thread* thread_;
  static int port_;
};

TestCa* CurlHttps::ca_ = nullptr;
TestCa* CurlHttps::other_ca_ = nullptr;
httplib::SSLServer* CurlHttps::server_ = nullptr;
std::thread* CurlHttps::thread_ = nullptr;
int CurlHttps::port_ = 0;

// libcurl may deliver the body in several pieces, without a terminating null. Returning a count
// other than size * n makes it abort the transfer with a write error.
size_t append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TEST_P(CurlHttps, VerifiesAgainstTheGivenTrustAnchor) {
  const FetchCase& c = GetParam();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(curl);
  const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(port_) + "/hello";
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could otherwise send a loopback request
  // elsewhere.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);  // a hang fails instead of blocking ctest
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_blob blob{};
  switch (c.trust) {
    case Trust::kCaFile:
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_->ca_file().c_str());
      break;
    case Trust::kCaBlob:
      blob.data = const_cast<char*>(ca_->ca_pem().data());
      blob.len = ca_->ca_pem().size();
      // Has libcurl take its own copy, so the PEM data need not stay alive until the transfer.
      blob.flags = CURL_BLOB_COPY;
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &blob);
      break;
    // With no CA option set, libcurl uses its default trust store, which does not hold the freshly
    // made test CA.
    case Trust::kSystemStore:
      break;
    case Trust::kOtherCa:
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO, other_ca_->ca_file().c_str());
      break;
  }

  CURLcode rc = curl_easy_perform(curl.get());
  ASSERT_EQ(rc, c.expected) << url << ": " << curl_easy_strerror(rc) << ": " << error;
  if (c.expected == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello over TLS");
  } else {
    // Verification fails during the TLS handshake, before an HTTP request is sent, so append never
    // runs.
    EXPECT_TRUE(body.empty());
  }
}

// The case names become test name suffixes, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Trust, CurlHttps,
    ::testing::Values(FetchCase{"CaFileByAddress", "127.0.0.1", Trust::kCaFile, CURLE_OK},
                      FetchCase{"CaFileByName", "localhost", Trust::kCaFile, CURLE_OK},
                      FetchCase{"CaInMemory", "127.0.0.1", Trust::kCaBlob, CURLE_OK},
                      FetchCase{"SystemStoreRefuses", "127.0.0.1", Trust::kSystemStore,
                                CURLE_PEER_FAILED_VERIFICATION},
                      FetchCase{"UnrelatedCaRefuses", "127.0.0.1", Trust::kOtherCa, CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
