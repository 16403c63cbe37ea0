// What a test needs to know of the sanitizers its build runs under.
#pragma once

namespace tovra::test {

// Whether this build runs under AddressSanitizer (make sanitize), whose
// shadow memory takes terabytes of address space: under a limit on the
// address space nothing can be allocated at all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether this build runs under UndefinedBehaviorSanitizer, which make
// sanitize turns on together with AddressSanitizer (GCC names no macro for
// it). Its check of a virtual call's object probes the memory through a
// pipe: in a process with no descriptor left it takes every object for a
// bad one.
inline constexpr bool kUndefinedSanitizer = kAddressSanitizer;

// The reasons a test gives when it skips for one of them.
inline constexpr const char* kDescriptorLimitSkip =
    "skipped under UndefinedBehaviorSanitizer: its checks need a free descriptor";
inline constexpr const char* kAllocationFailureSkip =
    "skipped under AddressSanitizer: its allocator ends the process on a size it cannot give";
inline constexpr const char* kAllocatorSkip =
    "skipped under AddressSanitizer: its allocator holds what is freed in quarantine, which no trim gives back";
inline constexpr const char* kAddressLimitSkip =
    "skipped under AddressSanitizer: its shadow memory does not fit under an address-space limit";

}  // namespace tovra::test
