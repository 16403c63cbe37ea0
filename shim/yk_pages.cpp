// ggml's CPU buffer type with its large buffers in transparent huge pages.
//
// Why: on a CPU the KV cache (or recurrent state) and the compute buffers are
// hundreds of MiB that attention reads through for every generated token;
// in 4 KiB pages most of that time goes to address translation deep in a
// conversation. Huge pages in the "madvise" mode (the usual default) go only
// to memory advised for them before it is touched, and glibc's allocations
// are neither advised nor aligned to them.
//
// How: llama.cpp takes those buffers from the CPU device's default buffer
// type, which is ggml's CPU type, and offers no way to name another for
// them; a type of our own as the device's default would fail llama.cpp's
// tests of "is this the CPU type". So the CPU type stays, and only its
// allocation is replaced: a large buffer is mapped on its own, aligned,
// advised, and handed back as a CPU buffer whose one difference is how it is
// released. Weights mapped from the GGUF file never come through here.
#include "yk_pages.h"

#include <ggml-backend.h>
// ggml's own header of its buffer and buffer type structures.
#include <ggml-backend-impl.h>

#include <cstdint>
#include <fstream>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

namespace yk_pages {

namespace {

// The bracketed word of a mode line such as "always [madvise] never".
std::string chosen_mode(const std::string & line) {
  const size_t open = line.find('[');
  const size_t close = open == std::string::npos ? open : line.find(']', open);
  return close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// PR_GET_THP_DISABLE's flag for "off except where advised" (Linux 6.18),
// which older headers lack.
constexpr int kExceptAdvised = 1 << 1;

// The CPU type's allocation, and the functions of the buffers it makes.
ggml_backend_buffer_t (*cpu_alloc)(ggml_backend_buffer_type_t, size_t) = nullptr;
ggml_backend_buffer_i cpu_buffer{};

size_t whole_pages(size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// `bytes` (whole huge pages) of fresh memory starting on a huge page,
// advised for huge pages; null when it cannot be mapped or advised.
void * map_advised(size_t bytes) {
  const size_t span = bytes + kHugePage;
  void * raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  const size_t head = start - at;
  if (head > 0) munmap(raw, head);
  if (span - head > bytes) munmap(reinterpret_cast<char *>(start) + bytes, span - head - bytes);
  void * data = reinterpret_cast<void *>(start);
  if (madvise(data, bytes, MADV_HUGEPAGE) != 0) {
    munmap(data, bytes);
    return nullptr;
  }
  return data;
}

void free_advised(ggml_backend_buffer_t buffer) { munmap(buffer->context, whole_pages(buffer->size)); }

ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
  if (size >= kHugePage && size <= SIZE_MAX - 2 * kHugePage && huge_pages_offered()) {
    if (void * data = map_advised(whole_pages(size))) {
      ggml_backend_buffer_i iface = cpu_buffer;
      iface.free_buffer = free_advised;
      try {
        return ggml_backend_buffer_init(buft, iface, data, size);
      } catch (const std::bad_alloc &) {
        // Callers of the buffer type, C among them, take null for no memory.
        munmap(data, whole_pages(size));
        return nullptr;
      }
    }
  }
  return cpu_alloc(buft, size);
}

#endif

}  // namespace

bool huge_pages_offered(const Places & places) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  std::ifstream in(places.enabled);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return false;
  const std::string mode = chosen_mode(line);
  if (mode != "always" && mode != "madvise") return false;
  const int disabled = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
  return disabled <= 0 || (disabled & kExceptAdvised) != 0;
#else
  (void)places;
  (void)chosen_mode;
  return false;
#endif
}

void place_large_buffers() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
  if (cpu_alloc != nullptr || cpu->iface.alloc_buffer == nullptr) return;
  // The CPU buffers' functions are ggml's private ones: a small buffer of
  // the type shows them.
  ggml_backend_buffer_t probe = cpu->iface.alloc_buffer(cpu, 64);
  if (probe == nullptr) return;
  cpu_buffer = probe->iface;
  ggml_backend_buffer_free(probe);
  cpu_alloc = cpu->iface.alloc_buffer;
  cpu->iface.alloc_buffer = alloc_buffer;
#endif
}

}  // namespace yk_pages
