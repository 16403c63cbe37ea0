// The seeded order in which a Dorvik prompt presents a question's candidates
// in its decision slots, so that the model's liking for a slot position does
// not favour one answer. The order depends only on the question id and the
// whole request, and equals, bit for bit, what Python's
// random.Random(seed).shuffle gives for [0, 1, ..., n-1].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tovra::decision::local::dorvik {

// The SHA-256 digest of `bytes`. Throws tovra::Error only when OpenSSL
// cannot make a digest at all.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// The MT19937 generator: 624 state words and a read position (624 means the
// next draw regenerates the state).
struct Twister {
  std::array<std::uint32_t, 624> mt{};
  std::size_t position = 624;

  // The next 32-bit output.
  std::uint32_t draw() noexcept;
};

// The generator Python's random.seed(seed) builds: init_by_array over the
// seed's 32-bit words, least significant first (one word up to 2^32 - 1).
Twister seeded_twister(std::uint64_t seed) noexcept;

// Permutes `list` in place as Python's random.shuffle does: from the last
// index down to 1, swap with an index drawn uniformly below i + 1 by
// rejection sampling on the top bits of one draw.
void shuffle(Twister& generator, std::vector<std::uint32_t>& list) noexcept;

// The seed of a question's order: SHA-256 of the canonical JSON of
// {"question_name": question_id, "request": request value} as 64 lowercase
// hex digits H, then the first 8 bytes, big-endian, of SHA-256 of
// "0:" + H + ":candidate-order". `canonical_request` is the request value
// already written by pyjson::dumps_canonical, so that a request of many
// questions is written once; `question_id` is written here.
std::uint64_t order_seed(std::string_view question_id, std::string_view canonical_request);

// [0, ..., n-1] shuffled with seeded_twister(seed). order[s] is the
// canonical index of the candidate presented in slot s.
std::vector<std::uint32_t> seeded_order(std::uint64_t seed, std::size_t n);

}  // namespace tovra::decision::local::dorvik
