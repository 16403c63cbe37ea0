/*
 * Hashes byte strings with SipHash under a 128-bit key drawn once per process, so a keyed_hash
 * result must not be stored or compared across processes. Both entry points run the same template:
 * keyed_hash with one round per word and three final rounds under the process key, siphash24 with
 * two and four under the caller's key.
 */
#include "json_core/keyed_hash.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <unistd.h>
#if defined(__APPLE__)
#include <stdlib.h>
#endif

namespace json_core {

namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

SipKey draw_key() noexcept {
  std::uint64_t words[2] = {0, 0};
  bool drawn = false;
#if defined(__linux__)
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass resumes at offset got. An
  // interrupted call is retried; another error or a zero return leaves drawn false.
  while (got < sizeof words) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  drawn = got == sizeof words;
#elif defined(__APPLE__)
  ::arc4random_buf(words, sizeof words);
  drawn = true;
#endif
  if (!drawn) {
    // No random source: what differs between runs is better than a fixed key.
    const auto now = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    words[0] ^= now * 0x9e3779b97f4a7c15ull ^ std::uint64_t(::getpid());
    words[1] ^= std::uint64_t(reinterpret_cast<std::uintptr_t>(&words)) * 0xc2b2ae3d27d4eb4full ^ now;
  }
  return {words[0], words[1]};
}

const SipKey& process_key() noexcept {
  // Initialisation of a local static runs once even when threads race here, so later calls see the
  // same key.
  static const SipKey key = draw_key();
  return key;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Words are defined as little-endian, so big-endian hosts swap to get the same hash.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

template <int kCompression, int kFinal>
std::uint64_t sip(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, std::uint64_t salt) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < kCompression; ++i) s.round();
    s.v0 ^= m;
  };
  // A zero salt adds no block, which leaves siphash24 unsalted; another value is absorbed before
  // the bytes.
  if (salt != 0) compress(salt);
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t(7);
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le(p + i));
  // The top byte holds the length modulo 256, the lower ones the leftover bytes. For 11 bytes,
  // whole is 8, bytes 8 to 10 fill bits 0 to 23 and the top byte is 11.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * (i - whole));
  compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinal; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

namespace detail {
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return sip<2, 4>(k0, k1, bytes, 0);
}
}  // namespace detail

std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t salt) noexcept {
  const SipKey& key = process_key();
  return sip<1, 3>(key.k0, key.k1, bytes, salt);
}

}  // namespace json_core
