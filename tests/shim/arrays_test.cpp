// The program's operator new[]: blocks at least as large as asked or none,
// bad_alloc from the plain form and null from the nothrow one, with the
// new-handler asked for memory in between.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "common/sanitizers.h"

namespace {

// Whether the plain form refuses `size` with bad_alloc; a block it hands back
// instead is freed.
bool plain_refuses(std::size_t size) {
  try {
    ::operator delete[](::operator new[](size));
    return false;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Whether the nothrow form refuses `size` with null.
bool nothrow_refuses(std::size_t size) {
  void* p = ::operator new[](size, std::nothrow);
  ::operator delete[](p);
  return p == nullptr;
}

// Sizes no allocator can give: above SIZE_MAX - 63 they cannot even be rounded
// up to whole cache lines; the others round to blocks the C allocator refuses.
const std::size_t kTooLarge[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 62, SIZE_MAX - 63, SIZE_MAX - 64, SIZE_MAX / 2};

TEST(ShimArrays, SizesBeyondAnyBlockAreRefused) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAllocationFailureSkip;
  for (const std::size_t size : kTooLarge) {
    EXPECT_TRUE(plain_refuses(size)) << SIZE_MAX - size;
    EXPECT_TRUE(nothrow_refuses(size)) << SIZE_MAX - size;
  }
  // As a new-expression, with a size the compiler cannot see.
  volatile std::size_t n = SIZE_MAX - 10;
  EXPECT_THROW(
      {
        char* volatile p = new char[n];
        delete[] p;
      },
      std::bad_alloc);
  char* volatile p = new (std::nothrow) char[n];
  EXPECT_EQ(p, nullptr);
  delete[] p;
}

TEST(ShimArrays, NothrowLargeArraysStartOnACacheLineToo) {
  for (const std::size_t size : {std::size_t{1} << 16, (std::size_t{1} << 16) + 3, std::size_t{7} << 20}) {
    char* p = new (std::nothrow) char[size];
    ASSERT_NE(p, nullptr) << size;
    p[size - 1] = 1;  // the whole size is usable
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
    delete[] p;
  }
}

// A new-handler that counts its calls and uninstalls itself at the last one
// it is given.
class ShimArraysHandler : public ::testing::Test {
 protected:
  void TearDown() override { std::set_new_handler(nullptr); }

  static void install(int calls) {
    calls_ = 0;
    allowed_ = calls;
    std::set_new_handler(&handler);
  }

  static void handler() {
    if (++calls_ == allowed_) std::set_new_handler(nullptr);
  }

  static inline int calls_ = 0;
  static inline int allowed_ = 0;
};

TEST_F(ShimArraysHandler, IsAskedUntilItGivesUpThenTheAllocationIsRefused) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAllocationFailureSkip;
  for (const std::size_t size : {SIZE_MAX, SIZE_MAX / 2}) {
    for (const int calls : {1, 3}) {
      install(calls);
      EXPECT_TRUE(plain_refuses(size)) << SIZE_MAX - size;
      EXPECT_EQ(calls_, calls) << SIZE_MAX - size;
      install(calls);
      EXPECT_TRUE(nothrow_refuses(size)) << SIZE_MAX - size;
      EXPECT_EQ(calls_, calls) << SIZE_MAX - size;
    }
  }
}

// The address space the process has mapped.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

char* reserve = nullptr;
int releases = 0;

void release_reserve() {
  ++releases;
  delete[] reserve;
  reserve = nullptr;
  std::set_new_handler(nullptr);
}

// Limits the address space to room for one and a half blocks more, fills one
// with a reserve, and asks for another block, which fits only once the handler
// has freed the reserve and the allocation is tried again. Exits 0 when it was.
[[noreturn]] void allocate_past_the_reserve() {
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  const std::size_t limit = mapped_bytes() + kBlock + kBlock / 2;
  rlimit space{};
  getrlimit(RLIMIT_AS, &space);
  space.rlim_cur = limit;
  if (setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
  reserve = new char[kBlock];
  std::set_new_handler(&release_reserve);
  char* volatile block = new char[kBlock];
  std::memset(block, 1, kBlock);
  std::_Exit(releases == 1 ? 0 : 3);
}

TEST(ShimArraysDeathTest, AnAllocationRetriedAfterTheHandlerFreesMemorySucceeds) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAddressLimitSkip;
  EXPECT_EXIT(allocate_past_the_reserve(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
