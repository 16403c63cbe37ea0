// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace tovra {

// Feeds bytes in arrival order; hex() gives the digest of everything fed so
// far as 64 lowercase hexadecimal digits. Move-only; not thread-safe.
class Sha256 {
 public:
  // Throws tovra::Error when OpenSSL cannot set up a digest context.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest so far; the context stays usable (it is copied, not ended).
  std::string hex() const;
  // The same digest as its 32 bytes.
  std::array<unsigned char, 32> digest() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The digest of `bytes` as its 32 bytes.
std::array<unsigned char, 32> sha256_digest(std::string_view bytes);

}  // namespace tovra
