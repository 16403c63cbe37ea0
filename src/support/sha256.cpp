/*
 * Hashes a byte stream by keeping one OpenSSL digest context behind a pointer that the constructor
 * starts and update() feeds. digest() finishes a temporary copy of that context, so bytes can
 * still be added after a result is read. hex() and the two free functions build on those steps.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <algorithm>

#include "support/error.h"

namespace tovra {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw Error("Could not start a SHA-256 digest.");
}

// Defaulted here, where Ctx is complete, because unique_ptr needs the full type to delete it. A
// moved-from object holds a null ctx_, so it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) throw Error("Could not update a SHA-256 digest.");
}

std::array<unsigned char, 32> Sha256::digest() const {
  Ctx copy;
  copy.md = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!copy.md || EVP_MD_CTX_copy_ex(copy.md, ctx_->md) != 1 || EVP_DigestFinal_ex(copy.md, digest, &n) != 1 ||
      n != 32)
    throw Error("Could not finish a SHA-256 digest.");
  std::array<unsigned char, 32> out;
  std::copy(digest, digest + 32, out.begin());
  return out;
}

std::string Sha256::hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest()) {
    // High half first: 0xA5 gives "a5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.digest();
}

}  // namespace tovra
