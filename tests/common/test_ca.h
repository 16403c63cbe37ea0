// A throw-away certificate authority and a server certificate signed by it,
// for HTTPS servers on the loopback address in tests.
#pragma once

#include <filesystem>
#include <string>

#include "common/temp_dir.h"

namespace tovra::test {

// Generates, in a fresh temporary folder, a self-signed CA (P-256, valid for
// a day either side of now) and a server certificate it signed for the names
// 127.0.0.1, ::1 and localhost, with key usage for TLS servers. Files are
// PEM; the folder and the files are removed when the TestCa is destroyed.
// Each TestCa is a new, unrelated CA, so two of them do not trust each other.
// Thread-safe to construct; throws std::runtime_error with OpenSSL's reason
// if generation or writing fails.
class TestCa {
 public:
  TestCa();

  // The CA certificate: pass it as the trust anchor (CURLOPT_CAINFO).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The server certificate followed by nothing else (the CA is not included).
  const std::filesystem::path& server_cert_file() const { return server_cert_file_; }
  // The server's private key, unencrypted PKCS#8.
  const std::filesystem::path& server_key_file() const { return server_key_file_; }
  // A folder holding only the CA certificate, under its subject-hash name as
  // in OpenSSL's CA folders (CURLOPT_CAPATH, SSL_CERT_DIR).
  const std::filesystem::path& ca_dir() const { return ca_dir_; }
  // The CA certificate in PEM text, for in-memory trust stores.
  const std::string& ca_pem() const { return ca_pem_; }
  // The folder that holds the files.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_dir_;
  std::filesystem::path server_cert_file_;
  std::filesystem::path server_key_file_;
  std::string ca_pem_;
};

}  // namespace tovra::test
