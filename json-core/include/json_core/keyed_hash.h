// A hash for keys that come from outside (a provider, a peer, a file): an
// index of such keys must not let their sender choose which of them share a
// bucket, or a crafted object makes every lookup walk one long chain. Fast
// unkeyed hashes (libstdc++'s std::hash for strings among them) have
// collisions that hold under any seed, so this one is SipHash-1-3 under a
// key drawn once per process from the system's random source, as Python
// and Rust hash their strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json_core {

// The hash of `bytes` under this process's key, and of `bytes` after `salt`
// (to tell apart values of different kinds that share their bytes). The
// same input gives the same value within one process, another in the next.
// Thread-safe; never throws.
std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t salt = 0) noexcept;

namespace detail {
// SipHash-2-4 of `bytes` under the key (k0, k1), the form the published test
// vectors give, to check the rounds keyed_hash is made of.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;
}  // namespace detail

// keyed_hash as the hasher of an unordered container of strings; transparent,
// so a std::string_view finds a std::string.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return keyed_hash(key); }
};

}  // namespace json_core
