/*
 * Derives a repeatable candidate order from a question id and a request. order_seed hashes the two
 * into a 64-bit seed; seeded_order builds a generator from it and hands that to shuffle, which
 * takes its numbers from draw. The generator is made anew for each order, so calls share no state.
 * Constants, shifts and the number of draws must stay as they are, or the order no longer matches
 * Python's.
 */
#include "decision/local/dorvik/order.h"

#include <bit>
#include <mevaro_decision/pyjson.h>
#include <numeric>
#include <string>
#include <utility>

#include "support/sha256.h"

namespace tovra::decision::local::dorvik {

std::array<unsigned char, 32> sha256(std::string_view bytes) { return sha256_digest(bytes); }

std::uint32_t Twister::draw() noexcept {
  constexpr std::size_t n = 624, m = 397;
  if (position >= n) {
    // The pass works in place and must ascend: up to k = 226 the word 397 places on is still an
    // old one, and from k = 227 the index wraps to words already renewed.
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t y = (mt[k] & 0x80000000u) | (mt[(k + 1) % n] & 0x7fffffffu);
      mt[k] = mt[(k + m) % n] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    position = 0;
  }
  std::uint32_t y = mt[position++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

Twister seeded_twister(std::uint64_t seed) noexcept {
  constexpr std::size_t n = 624;
  Twister t;
  auto& mt = t.mt;
  mt[0] = 19650218u;
  for (std::size_t i = 1; i < n; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);

  std::uint32_t key[2] = {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  // A seed of 5 gives one word, 2^32 gives the two words 0 and 1. A zero second word for small
  // seeds would change the mixing below.
  const std::size_t key_length = seed > 0xffffffffu ? 2 : 1;
  std::size_t i = 1, j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    if (++i >= n) {
      mt[0] = mt[n - 1];
      i = 1;
    }
    if (++j >= key_length) j = 0;
  }
  // i carries on from the first loop and is not reset: after 624 steps that wrap once, it stands
  // at 2.
  for (std::size_t k = 0; k < n - 1; ++k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    if (++i >= n) {
      mt[0] = mt[n - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000u;
  t.position = n;
  return t;
}

void shuffle(Twister& generator, std::vector<std::uint32_t>& list) noexcept {
  // For four entries i takes the values 3, 2, 1; an empty or one-entry list draws nothing.
  for (std::size_t i = list.size(); i-- > 1;) {
    // Python's _randbelow: k top bits of a draw until one is below m.
    const std::uint64_t m = i + 1;
    // For m = 5, k is 3, so draws give 0 to 7 and 5, 6 and 7 are drawn again.
    const int k = std::bit_width(m);
    std::uint64_t r;
    do {
      r = generator.draw() >> (32 - k);
    } while (r >= m);
    std::swap(list[i], list[r]);
  }
}

std::uint64_t order_seed(std::string_view question_id, std::string_view canonical_request) {
  // The canonical writer sorts "question_name" before "request".
  std::string name;
  mevaro_decision::pyjson::write_str(name, question_id, false);
  Sha256 seed_text;
  seed_text.update("{\"question_name\":");
  seed_text.update(name);
  seed_text.update(",\"request\":");
  seed_text.update(canonical_request);
  seed_text.update("}");
  const auto second = sha256("0:" + seed_text.hex() + ":candidate-order");
  std::uint64_t seed = 0;
  for (int b = 0; b < 8; ++b) seed = (seed << 8) | second[b];
  return seed;
}

std::vector<std::uint32_t> seeded_order(std::uint64_t seed, std::size_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  Twister generator = seeded_twister(seed);
  shuffle(generator, order);
  return order;
}

}  // namespace tovra::decision::local::dorvik
