// Open-addressing hash maps for the hot lookups: string → id over one
// arena, and a packed (id, id) pair → (rank, id). Built once, read-only after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mevaro_tokenizer::detail {

inline std::uint64_t hash_bytes(std::string_view s) noexcept {
  // FNV-1a over 8-byte words, then a final mix; good enough for a vocabulary.
  std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

class StringIdMap {
 public:
  // Inserts or overwrites; returns false when the key was already present.
  bool insert(std::string_view key, std::uint32_t id) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t h = hash_bytes(key);
    std::size_t i = find_slot(key, h);
    if (slots_[i].used) {
      slots_[i].id = id;
      return false;
    }
    slots_[i] = Slot{static_cast<std::uint32_t>(h), true, arena_.size(),
                     static_cast<std::uint32_t>(key.size()), id};
    arena_.append(key);
    ++size_;
    return true;
  }

  bool find(std::string_view key, std::uint32_t& id) const noexcept {
    if (slots_.empty()) return false;
    const Slot& s = slots_[find_slot(key, hash_bytes(key))];
    if (!s.used) return false;
    id = s.id;
    return true;
  }

  std::size_t size() const noexcept { return size_; }
  void reserve(std::size_t n, std::size_t bytes) {
    arena_.reserve(bytes);
    while (slots_.size() * 3 < n * 4 + 4) grow();
  }

  // Calls fn(key, id) for every entry, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& s : slots_)
      if (s.used) fn(std::string_view(arena_.data() + s.off, s.len), s.id);
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    bool used = false;
    std::size_t off = 0;
    std::uint32_t len = 0;
    std::uint32_t id = 0;
  };

  std::size_t find_slot(std::string_view key, std::uint64_t h) const noexcept {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    auto h32 = static_cast<std::uint32_t>(h);
    while (slots_[i].used) {
      const Slot& s = slots_[i];
      if (s.hash == h32 && s.len == key.size() &&
          std::string_view(arena_.data() + s.off, s.len) == key)
        return i;
      i = (i + 1) & mask;
    }
    return i;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (!s.used) continue;
      std::string_view k(arena_.data() + s.off, s.len);
      slots_[find_slot(k, hash_bytes(k))] = s;
    }
  }

  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The id → token direction of a vocabulary, with its own copy of the texts.
// Of two tokens sharing an id, one is kept.
class IdTokenTable {
 public:
  IdTokenTable() = default;
  explicit IdTokenTable(const StringIdMap& m) {
    entries_.reserve(m.size());
    m.for_each([&](std::string_view key, std::uint32_t id) {
      entries_.push_back(Entry{id, static_cast<std::uint32_t>(key.size()), text_.size()});
      text_.append(key);
    });
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }

  // The token of `id`, or the empty text when the vocabulary has none.
  std::string_view find(std::uint32_t id) const noexcept {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, std::uint32_t v) { return e.id < v; });
    if (it == entries_.end() || it->id != id) return {};
    return std::string_view(text_).substr(it->off, it->len);
  }

 private:
  struct Entry {
    std::uint32_t id;
    std::uint32_t len;
    std::size_t off;
  };
  std::vector<Entry> entries_;
  std::string text_;
};

class PairMap {
 public:
  struct Value {
    std::uint32_t rank;
    std::uint32_t id;
  };

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) noexcept {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  // A repeated key keeps the last value, as the reference's map does. The
  // key ~0 (a pair of two 0xFFFFFFFF ids) marks free slots and is kept aside.
  void insert(std::uint64_t k, Value v) {
    if (k == kEmpty) {
      has_max_ = true;
      max_value_ = v;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = slot(k);
    if (slots_[i].k == kEmpty) ++size_;
    slots_[i] = Slot{k, v};
  }

  const Value* find(std::uint64_t k) const noexcept {
    if (k == kEmpty) return has_max_ ? &max_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[slot(k)];
    return s.k == k ? &s.v : nullptr;
  }

  void reserve(std::size_t n) {
    while (slots_.size() < n * 2 + 2) grow();
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t k = kEmpty;
    Value v{0, 0};
  };

  std::size_t slot(std::uint64_t k) const noexcept {
    std::size_t mask = slots_.size() - 1;
    std::uint64_t h = k * 0x9E3779B97F4A7C15ull;
    std::size_t i = static_cast<std::size_t>(h >> 24) & mask;
    while (slots_[i].k != kEmpty && slots_[i].k != k) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old)
      if (s.k != kEmpty) slots_[slot(s.k)] = s;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  bool has_max_ = false;
  Value max_value_{0, 0};
};

}  // namespace mevaro_tokenizer::detail
