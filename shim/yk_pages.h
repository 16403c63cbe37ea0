// Where llama.cpp's large buffers in host memory live: in transparent huge
// pages where the system offers them, apart from llama.cpp so that the
// system's answer can be tested on its own.
#pragma once

#include <string>

namespace yk_pages {

// Buffers of at least this many bytes go to huge pages, in whole pages.
constexpr size_t kHugePage = size_t{2} << 20;

// Where the system says how it hands out transparent huge pages: the real
// place by default.
struct Places {
  std::string enabled = "/sys/kernel/mm/transparent_hugepage/enabled";
};

// Whether memory advised for huge pages gets them: the system's mode (the
// bracketed word of `enabled`) is "always" or "madvise", and the process has
// not turned them off for itself (prctl PR_SET_THP_DISABLE, unless it kept
// them for advised memory). False where the file cannot be read or parsed:
// a kernel without them.
bool huge_pages_offered(const Places & places = {});

// Makes every buffer of kHugePage bytes or more that ggml's CPU buffer type
// allocates from then on start on a huge page boundary, span whole huge
// pages and be advised for huge pages before anything touches it, whenever
// huge_pages_offered() says so at that moment; every other buffer, and every
// one where the mapping or the advice fails, is allocated as ggml does.
// Either way the buffers are the CPU type's own, freed with it. Call once,
// after the backends are initialised and before any model is loaded; not
// thread-safe. Does nothing where the platform has no such advice.
void place_large_buffers();

}  // namespace yk_pages
