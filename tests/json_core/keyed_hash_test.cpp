/*
 * Checks the keyed string hash at two levels. The SipHash rounds run under a fixed key and must
 * give known outputs, while the public wrappers are compared only with one another, so no expected
 * value depends on the key they use.
 */
#include "json_core/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

// The rounds, checked against SipHash-2-4's published vectors (key 00..0f,
// messages 00, 01, ... of each length).
TEST(KeyedHash, RoundsGiveThePublishedVectors) {
  // The key bytes 00 to 0f are read as two little-endian words, so 07 is the top byte of k0.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string message;
  for (int i = 0; i < 15; ++i) message += char(i);
  EXPECT_EQ(json_core::detail::siphash24(k0, k1, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(json_core::detail::siphash24(k0, k1, message.substr(0, 1)), 0x74f839c593dc67fdull);
  // Fifteen bytes make one full eight-byte word and a tail of seven, the longest tail possible.
  EXPECT_EQ(json_core::detail::siphash24(k0, k1, message), 0xa129ca6149be45e5ull);
}

TEST(KeyedHash, SameInputSameValueAndTheSaltTellsKindsApart) {
  EXPECT_EQ(json_core::keyed_hash("type"), json_core::keyed_hash(std::string("type")));
  EXPECT_EQ(json_core::KeyedHash()("type"), json_core::keyed_hash("type"));
  EXPECT_NE(json_core::keyed_hash("type", 1), json_core::keyed_hash("type", 2));
  EXPECT_NE(json_core::keyed_hash("type"), json_core::keyed_hash("typf"));
  // Every length of tail reaches the value.
  std::unordered_set<std::uint64_t> seen;
  std::string key;
  // Lengths 0 to 39 meet each tail length from 0 to 7 five times. The keys differ only in length,
  // so a dropped tail byte would show up as a repeated value.
  for (int n = 0; n < 40; ++n, key += 'a') seen.insert(json_core::keyed_hash(key));
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
