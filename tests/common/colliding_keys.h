// Keys that all share one std::hash<std::string_view> value (libstdc++ on a
// 64-bit target, whatever its seed), for the tests and benchmarks of readers
// that index outside keys: what a provider can send against a hash that is
// not keyed.
//
// The hash mixes each 8-byte block w of a key as h = (h ^ mix(w)) * M, with
// mix(w) = shift(w * M) * M, shift(v) = v ^ (v >> 47), M odd. Two blocks a,
// a' with mix(a') = mix(a) ^ 2^63 flip h's top bit, and every later step
// keeps that flip (a top bit survives a multiply by an odd number), so a
// second such pair flips it back. A key of `blocks` blocks, each position
// taking its a or its a', thus hashes alike for every even count of primed
// blocks: 2^(blocks - 1) keys of 8 * blocks bytes. The pairs are found by a
// fixed search, so the keys are the same on every run. Each block is whole
// UTF-8 characters, printable, without '"' or '\\' (one block of a pair is
// ASCII, the other holds a character of two bytes or more), so a key is JSON
// string text as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovra::test {

namespace colliding_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;

constexpr std::uint64_t inverse(std::uint64_t m) {
  std::uint64_t x = m;  // right to 3 bits for any odd m; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - m * x;
  return x;
}

constexpr std::uint64_t shift(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mix(std::uint64_t w) { return shift(w * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t v) { return shift(v * inverse(kMul)) * inverse(kMul); }

// Whether the 8 bytes at `p` are whole UTF-8 characters that JSON string
// text may hold as they stand and that no reader takes for a control or a
// line break: no '"', '\\', C0 or C1 control, DEL, U+2028 or U+2029.
inline bool text_block(const unsigned char* p) {
  for (int i = 0; i < 8;) {
    const unsigned char c = p[i];
    int length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) length = 1, code = c;
    else if (c >= 0xc2 && c < 0xe0) length = 2, code = c & 0x1f;
    else if (c >= 0xe0 && c < 0xf0) length = 3, code = c & 0x0f;
    else if (c >= 0xf0 && c < 0xf5) length = 4, code = c & 0x07;
    else return false;
    if (i + length > 8) return false;
    for (int k = 1; k < length; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) return false;
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == '"' || code == '\\' || code == 0x2028 || code == 0x2029)
      return false;
    i += length;
  }
  return true;
}

// The pair of blocks for each position, `blocks` of them.
inline std::vector<std::pair<std::string, std::string>> pairs(std::size_t blocks) {
  std::vector<std::pair<std::string, std::string>> out;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  while (out.size() < blocks) {
    // One block of the pair is ASCII, the other then holds a character of
    // two bytes or more: a top bit flipped after the multiply leaves no pair
    // of ASCII blocks.
    unsigned char a[8];
    std::uint64_t r = next();
    for (unsigned char& c : a) {
      c = static_cast<unsigned char>(' ' + r % 95);
      r /= 95;
    }
    if (!text_block(a)) continue;
    std::uint64_t w;
    std::memcpy(&w, a, 8);
    const std::uint64_t w2 = unmix(mix(w) ^ (1ULL << 63));
    unsigned char b[8];
    std::memcpy(b, &w2, 8);
    if (!text_block(b)) continue;
    out.emplace_back(std::string(reinterpret_cast<const char*>(a), 8), std::string(reinterpret_cast<const char*>(b), 8));
  }
  return out;
}

}  // namespace colliding_detail

// The fewest blocks whose keys number at least `count`.
inline std::size_t colliding_blocks(std::size_t count) {
  std::size_t blocks = 1;
  while ((std::size_t{1} << (blocks - 1)) < count) ++blocks;
  return blocks;
}

// `count` distinct keys of 8 * `blocks` bytes with one and the same
// std::hash<std::string_view> value (std::hash<std::string> too), the same
// keys on every call. Throws std::invalid_argument when `count` exceeds
// 2^(blocks - 1).
inline std::vector<std::string> colliding_keys(std::size_t count, std::size_t blocks) {
  if (blocks == 0 || blocks > 63 || count > (std::size_t{1} << (blocks - 1)))
    throw std::invalid_argument("too few blocks for that many colliding keys");
  const auto pairs = colliding_detail::pairs(blocks);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Blocks 1.. follow the bits of i; block 0 evens out the count of primes.
    std::string key;
    key.reserve(8 * blocks);
    bool odd = false;
    for (std::size_t b = 1; b < blocks; ++b) odd ^= ((i >> (b - 1)) & 1) != 0;
    key += odd ? pairs[0].second : pairs[0].first;
    for (std::size_t b = 1; b < blocks; ++b) key += (i >> (b - 1)) & 1 ? pairs[b].second : pairs[b].first;
    keys.push_back(std::move(key));
  }
  return keys;
}

// The same with the fewest blocks that give `count` keys.
inline std::vector<std::string> colliding_keys(std::size_t count) {
  return colliding_keys(count, colliding_blocks(count));
}

// `count` distinct plain keys of the same length as colliding_keys(count)'s
// ("k" and a number, padded with '_'), to compare the two through the same
// code.
inline std::vector<std::string> plain_keys(std::size_t count) {
  const std::size_t length = 8 * colliding_blocks(count);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(length, '_');
    keys.push_back(std::move(key));
  }
  return keys;
}

// The members of `keys` from place `from` to `to` as object text without
// braces, each key's value its place (`numbered`) or 0.
inline std::string members_text(const std::vector<std::string>& keys, std::size_t from, std::size_t to,
                                bool numbered = false) {
  std::string out;
  for (std::size_t i = from; i < to; ++i)
    out += (i > from ? ",\"" : "\"") + keys[i] + "\":" + (numbered ? std::to_string(i) : std::string("0"));
  return out;
}

// The same for all of `keys`.
inline std::string members_text(const std::vector<std::string>& keys, bool numbered = false) {
  return members_text(keys, 0, keys.size(), numbered);
}

}  // namespace tovra::test
