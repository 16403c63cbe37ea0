// Byte-pair encoding: a word's characters are merged pairwise by rank with a
// priority queue over a linked list of symbols, O(n log n) in the word
// length, in the reference's (rank, position) order.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

#include "flat_map.h"
#include "json_core/keyed_hash.h"
#include "models.h"

namespace mevaro_tokenizer::detail {

namespace {

struct Symbol {
  std::uint32_t id;
  std::int32_t prev;
  std::int32_t next;
  std::uint32_t len;  // bytes of the word; 0 once merged away
};

struct Merge {
  std::uint32_t rank;
  std::uint32_t pos;
  std::uint32_t new_id;
};

// The heap pops the lowest rank, then the leftmost position.
struct MergeAfter {
  bool operator()(const Merge& a, const Merge& b) const noexcept {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  }
};

// A per-thread cache of word encodings, so the shared tokenizer needs no
// lock. Each model instance has a never-reused number; a thread keeps the
// caches of the few instances it used last.
struct WordCache {
  // Keyed: the words are the text being encoded, from outside.
  std::uint64_t owner = 0;
  std::unordered_map<std::string, std::vector<Token>, json_core::KeyedHash, std::equal_to<>> map;
};

constexpr std::size_t kCacheWords = 10000;
constexpr std::size_t kMaxCachedWordBytes = 128;
constexpr std::size_t kCachesPerThread = 4;
// Most elements a scratch vector keeps between words.
constexpr std::size_t kKeptScratch = 1 << 14;

std::atomic<std::uint64_t> next_instance{1};

WordCache& cache_for(std::uint64_t owner) {
  thread_local std::vector<WordCache> caches;
  for (auto& c : caches)
    if (c.owner == owner) return c;
  if (caches.size() < kCachesPerThread) {
    caches.emplace_back();
  } else {
    std::rotate(caches.begin(), caches.begin() + 1, caches.end());
  }
  WordCache& c = caches.back();
  c.map.clear();
  c.owner = owner;
  return c;
}

class Bpe final : public Model {
 public:
  Bpe(StringIdMap vocab, PairMap merges, std::vector<std::uint32_t> rank_ids)
      : vocab_(std::move(vocab)), tokens_(vocab_), merges_(std::move(merges)), rank_ids_(std::move(rank_ids)) {}

  std::string unk;
  bool has_unk = false;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::string prefix;
  std::string suffix;

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (word.empty()) return;
    if (word.size() > kMaxCachedWordBytes) {
      encode_word(word, out);
      return;
    }
    WordCache& cache = cache_for(instance_);
    if (auto it = cache.map.find(word); it != cache.map.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
    const std::size_t first = out.size();
    encode_word(word, out);
    if (cache.map.size() < kCacheWords)
      cache.map.emplace(std::string(word), std::vector<Token>(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()));
  }

  void encode_word(std::string_view word, std::vector<Token>& out) const {
    std::uint32_t id;
    if (ignore_merges && vocab_.find(word, id)) {
      out.push_back(Token{id, 0, static_cast<std::uint32_t>(word.size())});
      return;
    }
    // Scratch buffers reused across calls on this thread.
    thread_local std::vector<Symbol> sym;
    thread_local std::vector<Merge> heap;
    sym.clear();
    build_symbols(word, sym);
    merge_all(sym, heap);
    std::uint32_t pos = 0;
    for (const Symbol& s : sym) {
      if (s.len == 0) continue;
      out.push_back(Token{s.id, pos, pos + s.len});
      pos += s.len;
    }
    // The scratch of one long word is not kept for the rest of the thread's
    // life (a resident session's worker lives as long as the session).
    if (sym.capacity() > kKeptScratch) std::vector<Symbol>().swap(sym);
    if (heap.capacity() > kKeptScratch) std::vector<Merge>().swap(heap);
  }

  bool token_to_id(std::string_view token, std::uint32_t& id) const noexcept override {
    return vocab_.find(token, id);
  }
  std::string_view id_to_token(std::uint32_t id) const noexcept override { return tokens_.find(id); }
  std::size_t vocab_size() const noexcept override { return vocab_.size(); }

 private:
  void push(std::vector<Symbol>& sym, std::uint32_t id, std::uint32_t len) const {
    auto n = static_cast<std::int32_t>(sym.size());
    sym.push_back(Symbol{id, n - 1, n + 1, len});
  }

  std::uint32_t unk_id() const {
    std::uint32_t id;
    if (!vocab_.find(unk, id)) throw EncodeError("Unk token `" + unk + "` not found in the vocabulary");
    return id;
  }

  void build_symbols(std::string_view w, std::vector<Symbol>& sym) const {
    std::string buf;
    bool pending_unk = false;
    std::uint32_t pending_unk_id = 0, pending_unk_len = 0;
    std::size_t i = 0;
    while (i < w.size()) {
      auto b0 = static_cast<unsigned char>(w[i]);
      std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      len = std::min(len, w.size() - i);
      bool first = i == 0, last = i + len == w.size();
      std::string_view piece = w.substr(i, len);
      if ((!first && !prefix.empty()) || (last && !suffix.empty())) {
        buf.clear();
        if (!first) buf += prefix;
        buf.append(piece);
        if (last) buf += suffix;
        piece = buf;
      }
      std::uint32_t id;
      if (vocab_.find(piece, id)) {
        if (pending_unk) {
          push(sym, pending_unk_id, pending_unk_len);
          pending_unk = false;
        }
        push(sym, id, static_cast<std::uint32_t>(len));
      } else {
        bool done = false;
        if (byte_fallback) {
          std::uint32_t ids[64];
          bool all = piece.size() <= 64;
          for (std::size_t k = 0; all && k < piece.size(); ++k) {
            static const char* hex = "0123456789ABCDEF";
            auto b = static_cast<unsigned char>(piece[k]);
            char code[6] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
            all = vocab_.find(std::string_view(code, 6), ids[k]);
          }
          if (all) {
            // Pending unknowns are not flushed here, as in the reference.
            for (std::size_t k = 0; k < piece.size(); ++k) push(sym, ids[k], 1);
            done = true;
          }
        }
        if (!done && has_unk) {
          if (pending_unk && fuse_unk) {
            pending_unk_len += static_cast<std::uint32_t>(len);
          } else {
            if (pending_unk) push(sym, pending_unk_id, pending_unk_len);
            pending_unk = true;
            pending_unk_id = unk_id();
            pending_unk_len = static_cast<std::uint32_t>(len);
          }
        }
      }
      i += len;
    }
    if (pending_unk) push(sym, pending_unk_id, pending_unk_len);
    if (!sym.empty()) sym.back().next = -1;
  }

  // A binary heap of merges, for ordinary words.
  struct HeapQueue {
    std::vector<Merge>& heap;
    void init() { std::make_heap(heap.begin(), heap.end(), MergeAfter{}); }
    void push(Merge m) {
      heap.push_back(m);
      std::push_heap(heap.begin(), heap.end(), MergeAfter{});
    }
    bool pop(Merge& m) {
      if (heap.empty()) return false;
      std::pop_heap(heap.begin(), heap.end(), MergeAfter{});
      m = heap.back();
      heap.pop_back();
      return true;
    }
  };

  // Positions grouped by rank, for giant words: one binary heap of millions
  // of entries spends its time in cache misses. Each rank keeps a sorted run
  // of positions (the initial ones, and later ones while they come in
  // order) and a heap for the rest; pops come in the same (rank, position)
  // order as from the single heap.
  struct BucketQueue {
    struct Bucket {
      std::vector<std::uint32_t> sorted;
      std::size_t next = 0;
      std::vector<std::uint32_t> heap;
      bool empty() const noexcept { return next == sorted.size() && heap.empty(); }
    };
    const std::vector<std::uint32_t>& rank_ids;
    std::vector<Bucket> buckets;
    std::size_t total = 0;
    std::uint32_t cur = 0;
    void init(const std::vector<Merge>& initial) {
      buckets.resize(rank_ids.size());
      cur = static_cast<std::uint32_t>(rank_ids.size());
      for (const Merge& m : initial) {
        buckets[m.rank].sorted.push_back(m.pos);  // positions arrive in order
        cur = std::min(cur, m.rank);
      }
      total = initial.size();
    }
    void push(Merge m) {
      Bucket& b = buckets[m.rank];
      if (b.next == b.sorted.size()) {
        b.sorted.clear();
        b.next = 0;
      }
      // Pushes mostly come left to right: extend the sorted run if we can.
      if (b.sorted.empty() || m.pos >= b.sorted.back()) {
        b.sorted.push_back(m.pos);
      } else {
        b.heap.push_back(m.pos);
        std::push_heap(b.heap.begin(), b.heap.end(), std::greater<>());
      }
      ++total;
      cur = std::min(cur, m.rank);
    }
    bool pop(Merge& m) {
      if (total == 0) return false;
      while (buckets[cur].empty()) ++cur;
      Bucket& b = buckets[cur];
      std::uint32_t pos;
      if (b.heap.empty() || (b.next < b.sorted.size() && b.sorted[b.next] < b.heap.front())) {
        pos = b.sorted[b.next++];
      } else {
        std::pop_heap(b.heap.begin(), b.heap.end(), std::greater<>());
        pos = b.heap.back();
        b.heap.pop_back();
      }
      m = Merge{cur, pos, rank_ids[cur]};
      --total;
      return true;
    }
  };

  static constexpr std::size_t kBucketThreshold = 1u << 16;

  void merge_all(std::vector<Symbol>& sym, std::vector<Merge>& heap) const {
    heap.clear();
    for (std::size_t i = 0; i + 1 < sym.size(); ++i) {
      if (const auto* m = merges_.find(PairMap::key(sym[i].id, sym[i + 1].id)))
        heap.push_back(Merge{m->rank, static_cast<std::uint32_t>(i), m->id});
    }
    if (heap.size() >= kBucketThreshold) {
      BucketQueue q{rank_ids_, {}, 0, 0};
      q.init(heap);
      merge_loop(sym, q);
    } else {
      HeapQueue q{heap};
      q.init();
      merge_loop(sym, q);
    }
  }

  template <class Queue>
  void merge_loop(std::vector<Symbol>& sym, Queue& queue) const {
    const auto n = static_cast<std::int32_t>(sym.size());
    Merge top;
    while (queue.pop(top)) {
      Symbol& cur = sym[top.pos];
      if (cur.len == 0 || cur.next < 0 || cur.next >= n) continue;
      const auto next_pos = cur.next;
      Symbol right = sym[static_cast<std::size_t>(next_pos)];
      // Stale entry: the pair changed since it was queued (compared by the
      // resulting id, as the reference does).
      const auto* m = merges_.find(PairMap::key(cur.id, right.id));
      if (m == nullptr || m->id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      sym[static_cast<std::size_t>(next_pos)].len = 0;
      if (right.next >= 0 && right.next < n)
        sym[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
      if (cur.prev >= 0) {
        const Symbol& p = sym[static_cast<std::size_t>(cur.prev)];
        if (const auto* pm = merges_.find(PairMap::key(p.id, cur.id)))
          queue.push(Merge{pm->rank, static_cast<std::uint32_t>(cur.prev), pm->id});
      }
      if (cur.next >= 0 && cur.next < n) {
        const Symbol& nx = sym[static_cast<std::size_t>(cur.next)];
        if (const auto* nm = merges_.find(PairMap::key(cur.id, nx.id)))
          queue.push(Merge{nm->rank, top.pos, nm->id});
      }
    }
  }

  StringIdMap vocab_;
  IdTokenTable tokens_;
  PairMap merges_;
  std::vector<std::uint32_t> rank_ids_;  // per rank: the merged id
  const std::uint64_t instance_ = next_instance.fetch_add(1);
};

std::uint32_t merge_part(const StringIdMap& vocab, const std::string& tok) {
  std::uint32_t id;
  if (!vocab.find(tok, id)) throw LoadError("merge token `" + tok + "` is not in the vocabulary");
  return id;
}

}  // namespace

std::unique_ptr<Model> make_bpe(const Json& j, ModelTables& tables) {
  StringIdMap vocab = read_vocab(j, tables);
  if (auto it = j.find("merges"); it != j.end() && !it->is_null() && !it->is_array())
    throw LoadError("model field `merges` must be an array");
  PairMap merges;
  std::vector<std::uint32_t> rank_ids;
  const auto& list = tables.merges;
  merges.reserve(list.size());
  rank_ids.reserve(list.size());
  std::string prefix = get_string(j, "continuing_subword_prefix", "");
  const std::size_t prefix_len = prefix.size();
  for (std::size_t rank = 0; rank < list.size(); ++rank) {
    const auto& [a, b] = list[rank];
    std::uint32_t ia = merge_part(vocab, a), ib = merge_part(vocab, b);
    // The right part's continuing-subword prefix is dropped from the result.
    if (b.size() < prefix_len ||
        (prefix_len < b.size() && (static_cast<unsigned char>(b[prefix_len]) & 0xC0) == 0x80))
      throw LoadError("merge " + std::to_string(rank + 1) + " has a right part `" + b +
                      "` shorter than the continuing-subword prefix");
    std::uint32_t inew = merge_part(vocab, a + b.substr(prefix_len));
    merges.insert(PairMap::key(ia, ib), PairMap::Value{static_cast<std::uint32_t>(rank), inew});
    rank_ids.push_back(inew);
  }
  tables.merges = {};
  auto bpe = std::make_unique<Bpe>(std::move(vocab), std::move(merges), std::move(rank_ids));
  bpe->has_unk = get_opt_string(j, "unk_token", bpe->unk);
  bpe->fuse_unk = get_bool(j, "fuse_unk", false);
  bpe->byte_fallback = get_bool(j, "byte_fallback", false);
  bpe->ignore_merges = get_bool(j, "ignore_merges", false);
  bpe->prefix = std::move(prefix);
  bpe->suffix = get_string(j, "end_of_word_suffix", "");
  return bpe;
}

}  // namespace mevaro_tokenizer::detail
