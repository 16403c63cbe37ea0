/*
 * Builds a CA certificate and a server certificate in memory with OpenSSL, then writes them out as
 * PEM files. The CA comes first, because the server certificate takes its issuer name, key
 * identifier and signature from it. Each certificate gets its names and extensions before it is
 * signed, since the signature covers them. OpenSSL failures end in fail(), which throws, so smart
 * pointers hold the keys and certificates meanwhile.
 */
#include "common/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tovra::test {
namespace {

// The free function is a template argument, so the deleter has no state and need not be passed
// when a pointer is made.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const std::string& what) {
  std::string text = "test CA: " + what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // ERR_get_error took only the oldest entry of this thread's queue; the rest are dropped so that
  // a later failure does not report them as its own reason.
  ERR_clear_error();
  throw std::runtime_error(text);
}

// For calls that return exactly 1 on success. X509_sign returns the signature's length instead, so
// its results are compared with 0.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

PKey new_key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) fail("generating a key");
  return key;
}

// Adds one extension given in OpenSSL's configuration syntax, resolved
// against the issuer so that the key identifiers link up.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("building extension ") + OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  // The certificate holds its own copy, so this one is freed whether or not adding worked, and
  // before check() can throw.
  X509_EXTENSION_free(ext);
  check(ok, "adding an extension");
}

Cert new_cert(EVP_PKEY* key, const char* common_name) {
  Cert cert(X509_new());
  if (!cert) fail("allocating a certificate");
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  check(X509_set_version(cert.get(), 2), "setting the version");
  // A random serial: two CAs from the same test run must not look alike.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "drawing a serial number");
  // A first byte of 0xff becomes 0x7f. With the top bit set, the positive number would need an
  // extra leading zero byte in DER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    // BN_free accepts null, so this serves both failures; it has to run before fail() throws.
    BN_free(bn);
    fail("setting the serial number");
  }
  BN_free(bn);
  // Valid from a day ago so that a clock a little behind does not matter.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600) == nullptr) {
    fail("setting the validity");
  }
  // This points into the certificate, so the entries below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tovra tests"), -1, -1, 0),
        "setting the subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "setting the subject");
  check(X509_set_pubkey(cert.get(), key), "setting the public key");
  return cert;
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing a certificate");
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing a private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test below, so that an error in the last flush is noticed too.
  out.close();
  if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
}

}  // namespace

TestCa::TestCa() {
  PKey ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Tovra test CA");
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "setting the issuer");
  // With pathlen:0 this CA can sign server certificates but no further CA below it.
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to come before the authority key identifier, which copies the key id from the issuer's
  // extension; here the issuer is this same certificate.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the CA certificate");

  PKey server_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost");
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "setting the issuer");
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  add_ext(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");

  ca_pem_ = cert_pem(ca.get());
  ca_file_ = dir_ / "ca.pem";
  server_cert_file_ = dir_ / "server.pem";
  server_key_file_ = dir_ / "server-key.pem";
  write_file(ca_file_, ca_pem_);
  write_file(server_cert_file_, cert_pem(server.get()));
  write_file(server_key_file_, key_pem(server_key.get()));

  char hashed[16];
  // OpenSSL finds a CA in a folder by its subject hash, eight hex digits padded with zeros, and a
  // counter that starts at 0. A hash of 0x1a2b3c gives "001a2b3c.0".
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  ca_dir_ = dir_ / "certs";
  std::filesystem::create_directory(ca_dir_);
  write_file(ca_dir_ / hashed, ca_pem_);
}

}  // namespace tovra::test
