// The global operator new[] and its deletes, replaced for the whole program
// and every library in it, not as part of the inference shim: the shim's
// folder holds them only because llama.cpp is their reason. ggml's CPU
// backend keeps the scratch space of every graph (the per-thread tiles of
// the attention kernel among it) in one array from new[], which glibc places
// 16 bytes past a cache line. Every vector load and store of those tiles then
// spans two lines, which costs a long prompt about an eighth of its time. So
// large arrays start on a cache line. Every form comes from the C allocator
// and goes back to it through its own delete[] here, so that a checking
// allocator sees matching pairs. The aligned forms stay the library's: they
// allocate and free through the aligned scalar forms, never through these.
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 16;
constexpr std::size_t kLine = 64;

// One attempt: null when the C allocator has no such block, or when a large
// size cannot be rounded up to whole lines at all.
void * try_allocate(std::size_t size) {
  if (size < kLarge) return std::malloc(size == 0 ? 1 : size);
  if (size > SIZE_MAX - (kLine - 1)) return nullptr;
  return std::aligned_alloc(kLine, (size + kLine - 1) / kLine * kLine);
}

}  // namespace

void * operator new[](std::size_t size) {
  for (;;) {
    void * p = try_allocate(size);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void * operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return operator new[](size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void operator delete[](void * p) noexcept { std::free(p); }
void operator delete[](void * p, std::size_t) noexcept { std::free(p); }
void operator delete[](void * p, const std::nothrow_t &) noexcept { std::free(p); }
