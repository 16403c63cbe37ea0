// The program's operator new[] alone, built with AddressSanitizer: every
// form of new[] freed by each delete[] that may free it, as callers and the
// compiler pair them. The checker ends the run on a block freed by another
// family's delete, on a write past a block smaller than asked, and on a leak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Around the size from which arrays start on a cache line.
const std::size_t kSizes[] = {0, 1, 24, (std::size_t{1} << 16) - 1, std::size_t{1} << 16, (std::size_t{1} << 16) + 3,
                              std::size_t{7} << 20};

// Writes every byte of the block, so that one smaller than asked is reported.
void fill(void* p, std::size_t size) { std::memset(p, 0x5a, size); }

TEST(ShimArraysUnderAsan, PlainNewWithEachDelete) {
  for (const std::size_t size : kSizes) {
    void* p = ::operator new[](size);
    fill(p, size);
    ::operator delete[](p);
    p = ::operator new[](size);
    fill(p, size);
    ::operator delete[](p, size);
    volatile std::size_t n = size;
    char* volatile c = new char[n];
    fill(c, size);
    delete[] c;
  }
}

TEST(ShimArraysUnderAsan, NothrowNewWithEachDelete) {
  for (const std::size_t size : kSizes) {
    void* p = ::operator new[](size, std::nothrow);
    ASSERT_NE(p, nullptr);
    fill(p, size);
    ::operator delete[](p);
    p = ::operator new[](size, std::nothrow);
    ASSERT_NE(p, nullptr);
    fill(p, size);
    ::operator delete[](p, size);
    p = ::operator new[](size, std::nothrow);
    ASSERT_NE(p, nullptr);
    fill(p, size);
    ::operator delete[](p, std::nothrow);
    // As the shim hands back its fixed error text.
    volatile std::size_t n = size;
    char* volatile c = new (std::nothrow) char[n];
    ASSERT_NE(c, nullptr);
    fill(c, size);
    delete[] c;
  }
}

// An element whose destructor makes the compiler keep the count before the
// array and free it with the sized delete[], and whose constructor can fail,
// which frees the array with the delete[] of the form that made it.
struct Element {
  static inline int fail_at = -1;
  static inline int made = 0;
  Element() {
    if (made == fail_at) throw std::runtime_error("construction failed");
    ++made;
  }
  ~Element() { --made; }
  char bytes[40] = {};
};

TEST(ShimArraysUnderAsan, ArraysOfObjectsWithEachForm) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{5000}}) {
    volatile std::size_t n = count;
    Element::fail_at = -1;
    Element* volatile plain = new Element[n];
    delete[] plain;
    Element* volatile nothrow = new (std::nothrow) Element[n];
    ASSERT_NE(nothrow, nullptr);
    delete[] nothrow;

    Element::fail_at = static_cast<int>(count) - 1;
    EXPECT_THROW(plain = new Element[n], std::runtime_error);
    EXPECT_THROW(nothrow = new (std::nothrow) Element[n], std::runtime_error);
    EXPECT_EQ(Element::made, 0);
  }
}

// Over-aligned arrays go through the library's aligned forms, new and delete
// alike, and never reach the forms replaced here.
struct alignas(128) Wide {
  char bytes[128];
};

TEST(ShimArraysUnderAsan, AlignedArraysPairWithTheLibrarysDeletes) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{1000}}) {
    volatile std::size_t n = count;
    Wide* volatile plain = new Wide[n];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 128, 0u);
    delete[] plain;
    Wide* volatile nothrow = new (std::nothrow) Wide[n];
    ASSERT_NE(nothrow, nullptr);
    delete[] nothrow;
  }
}

}  // namespace
